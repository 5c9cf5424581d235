// Replies queued behind a results stream that the peer does not read, against the same replies
// with nothing ahead: each queued reply should cost the same whatever waits before it.
#include "ConnectionOutbox.h"
#include "JsonText.h"
#include "QWsSocket.h"
#include "ResultsStream.h"
#include "TestFiles.h"
#include "WirePair.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using QtWebsocket::QWsSocket;

namespace {

constexpr int replies = 100000;

std::shared_ptr<ResultsStream> streamOfEmptyTest()
{
    const DataFileLayout layout {{"FX", "FY", "FZ", "MX", "MY", "MZ"}, 0, 6};
    return std::make_shared<ResultsStream>(QVariantMap {{"Command", "RESULTS"}},
        std::make_unique<DataFileReader>(TestFile {}, layout, true, 1));
}

} // namespace

// Argument 1: a stream is ahead of the replies; 0: none.
void BM_QueuedReplies(benchmark::State& state)
{
    const bool streamAhead = state.range(0) != 0;
    const JsonObjectParts reply = writeJsonObjectAround({{"Command", "CONFIG"}, {"ID", "g"}}, "PacketNum");
    for (auto _ : state) {
        state.PauseTiming();
        WirePair pair;
        pair.shrinkPeerReceiveBuffer();
        QWsSocket socket(nullptr, pair.serverSide(), 13);
        socket.setRole(QWsSocket::RoleServer);
        auto* outbox = new ConnectionOutbox(socket);
        if (streamAhead)
            outbox->send(streamOfEmptyTest());
        state.ResumeTiming();
        for (int i = 0; i < replies; ++i)
            outbox->send(reply);
        state.PauseTiming();
        socket.abort();
        state.ResumeTiming();
    }
    state.counters["replies"] = replies;
}
BENCHMARK(BM_QueuedReplies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
