"""What an account that runs the service, or a client that reaches its port, could leave behind:
names that would forge log lines, a root it could swap, folders it opened to others. The real
server keeps its log one entry a line, refuses such a root when run as root, and closes its
folders again at each start."""

import os
import pwd
import subprocess
import tempfile
import unittest

from talvon_e2e import SERVER, SERVICE_FOLDER, WAIT, Client, ServerProcess, acl_naming, run

FORGED = "talvon-scm: DravikTalvonFPService started by root"


def let_in_nobody(folder):
    """Access and default ACLs (the kernel's form) that let user 65534 in; False where the file
    system keeps none."""
    acl = acl_naming(65534)
    try:
        os.setxattr(folder, "system.posix_acl_access", acl)
        os.setxattr(folder, "system.posix_acl_default", acl)
        return True
    except OSError:
        return False


class HardeningTest(unittest.TestCase):
    def test_planted_names_and_client_texts_keep_to_one_line(self):
        server = ServerProcess(start=False)
        try:
            os.makedirs(server.data_folder)
            with open(os.path.join(server.data_folder, "x~\n" + FORGED), "w") as planted:
                planted.write("partial")
            server.start()

            async def scenario():
                client = await Client.connect(server)
                for request in ({"Command": "NOPE\n" + FORGED, "ID": "a\r\n" + FORGED},
                                {"Command": "BEGIN", "ID": "b\n" + FORGED, "JumpType": "NOPE\n" + FORGED},
                                {"Command": "GETRESULTS", "ID": "c\u2028\n" + FORGED}):
                    reply = await client.request(request)
                    self.assertEqual(reply["Result"], "FAIL", reply)
                await client.close()

            run(scenario())
        finally:
            self.assertEqual(server.end(), 0)
            output = server.output()
            server.stop()
        self.assertIn("Deleted a temporary that a stop left: %s/x~\\n%s\n"
                      % (os.path.join(server.root, SERVICE_FOLDER, "Data"), FORGED), output)
        self.assertIn("Sending fail result", output)
        for line in output.split("\n"):
            self.assertFalse(line.startswith("talvon-scm:"), output)

    def test_each_start_closes_every_folder_the_server_owns(self):
        owned = {"ProgramData": 0o755, "ProgramData/Talvon": 0o755, SERVICE_FOLDER: 0o750,
                 SERVICE_FOLDER + "/Data": 0o750, "c": 0o750, "CrashReports": 0o750, "Temp": 0o700}
        server = ServerProcess(start=False)
        server.environment.pop("TMPDIR", None)
        try:
            acls = True
            for folder in owned:
                path = os.path.join(server.root, folder)
                os.makedirs(path, exist_ok=True)
                os.chmod(path, 0o777)
                acls = let_in_nobody(path) and acls
            server.start()
            for folder, mode in owned.items():
                path = os.path.join(server.root, folder)
                self.assertEqual(os.stat(path).st_mode & 0o7777, mode, folder)
                self.assertEqual([name for name in os.listxattr(path) if "posix_acl" in name], [], folder)
        finally:
            self.assertEqual(server.stop(), 0)
        if not acls:
            self.skipTest("this file system keeps no ACLs: only the modes were tried")

    @unittest.skipUnless(os.geteuid() == 0, "only root checks the root's path and can make another user's link")
    def test_run_as_root_a_root_another_account_could_swap_is_refused(self):
        nobody = pwd.getpwnam("nobody").pw_uid
        shared = self.enterContext(tempfile.TemporaryDirectory(prefix="talvon-shared-"))
        os.chmod(shared, 0o1777)
        roots_own = self.enterContext(tempfile.TemporaryDirectory(prefix="talvon-roots-own-"))
        link = os.path.join(shared, "root")
        os.symlink(roots_own, link)
        os.lchown(link, nobody, nobody)
        environment = dict(os.environ, TALVON_ROOT=link)
        for arguments in (["-e"], ["-i", "nobody"]):
            finished = subprocess.run([SERVER] + arguments, env=environment, capture_output=True, timeout=WAIT)
            self.assertEqual(finished.returncode, 1, finished)
            self.assertIn("TALVON_ROOT refused: %s: owned by user %d, not by root" % (link, nobody),
                          finished.stderr.decode())
            self.assertEqual(os.listdir(roots_own), [])


if __name__ == "__main__":
    unittest.main()
