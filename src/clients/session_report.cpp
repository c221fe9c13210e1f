#include "clients/session_report.h"

session_report g_session_report;

bool report_start(const client_record& record) {
  return g_session_report.start ? g_session_report.start(record) : true;
}

bool report_interim(const client_record& record) {
  return g_session_report.interim ? g_session_report.interim(record) : true;
}

bool report_stop(const client_record& record, std::uint32_t cause) {
  return g_session_report.stop ? g_session_report.stop(record, cause) : true;
}
