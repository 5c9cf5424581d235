#pragma once
// The maker's web domain and the crash-report addresses, set when the program is built.

namespace organisation {

constexpr const char* webDomain = TALVON_ORGANISATION_DOMAIN;
constexpr const char* crashReportEmail = TALVON_CRASH_REPORT_EMAIL;
constexpr const char* crashReportHost = TALVON_CRASH_REPORT_HOST;

} // namespace organisation
