// The web server's pure pieces: the redirect and success pages, request variables, escaping,
// the User-Agent classes, the ARP lookup and the option lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "clients/client_table.h"
#include "web/web.h"
#include "web/web_internal.h"

namespace {

std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string{} : reply.substr(end + 4);
}

std::string header_of(const std::string& reply, const std::string& name) {
  const auto head = reply.substr(0, reply.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const auto start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

redirect_inputs sample_inputs() {
  redirect_inputs in;
  in.login_url = "http://login.varnholt.net/login";
  in.identity = "02-00-00-AA-BB-CC";
  in.interface_name = "br-lan";
  in.mac = "aa:bb:cc:dd:ee:01";
  in.client_address = "10.200.0.10";
  in.host = "example.com";
  in.login_only_host = "hotspot.varnholt.net";
  in.scheme = "https";
  in.tls_class = true;
  return in;
}

TEST(redirect_page, HeadAndLocationAsTheGatewaySendsThem) {
  const std::string page = compose_redirect_page(sample_inputs());
  EXPECT_EQ(page.rfind("HTTP/1.0 302 Moved Temporarily \r\nConnection: close\r\n"
                       "Expires: Fri, 01 Jan 1971 00:00:00 GMT\r\nLocation: ",
                       0),
            0u);
  EXPECT_EQ(header_of(page, "Location"),
            "http://login.varnholt.net/login?identity=02-00-00-AA-BB-CC&hostname=10.200.0.1&"
            "server-name=server1&interface-name=br-lan&login-by=&mac=aa:bb:cc:dd:ee:01&"
            "ip=10.200.0.10&username=&link-login=radiusauth&link-orig=example.com&error=&"
            "chap-id=&chap-challenge=&link-login-only=https://hotspot.varnholt.net/linkloginonly&"
            "link-orig-esc=&mac-esc=&link-logout=http://1.0.0.0/logoff");
  EXPECT_NE(page.find("\r\nContent-Type: text/html\r\nPragma: no-cache\r\n"
                      "Cache-Control: no-cache, must-revalidate\r\nContent-Length: "),
            std::string::npos);
  const std::string body = body_of(page);
  EXPECT_EQ(body.rfind("<html>\r\n<head><title>...</title></head>\r\n<body>\r\n"
                       "<center>Redirecting... Click Continue if nothing happens<br>\r\n"
                       "<form name=\"redirect\" action=\"http://login.varnholt.net/login\" "
                       "method=\"post\">\r\n"
                       "<input type=\"hidden\" name=\"identity\" value=\"02-00-00-AA-BB-CC\">\r\n",
                       0),
            0u);
  EXPECT_NE(body.find("<input type=\"hidden\" name=\"link-logout\" value=\"http://1.0.0.0/logoff\">"
                      "\r\n<input type=\"submit\" value=\"continue\">\r\n</form>\r\n"
                      "<script language=\"JavaScript\">\r\n<!--\r\n"
                      "   document.redirect.submit();\r\n//-->\r\n</script></center>\r\n"
                      "</body>\r\n</html>\r\n"),
            std::string::npos);
}

TEST(redirect_page, ContentLengthIsTheBodyForEveryVariant) {
  for (bool tls_class : {false, true})
    for (const char* scheme : {"http", "https"})
      for (const char* login_only : {"10.200.0.1", "hotspot.varnholt.net", ""})
        for (const char* error : {"", kLoginRejected, kLoginUnexpected}) {
          redirect_inputs in = sample_inputs();
          in.tls_class = tls_class;
          in.scheme = scheme;
          in.login_only_host = login_only;
          in.error = error;
          const std::string page = compose_redirect_page(in);
          EXPECT_EQ(header_of(page, "Content-Length"), std::to_string(body_of(page).size()));
          const std::string want_scheme = tls_class ? scheme : "http";
          EXPECT_NE(
              page.find("link-login-only=" + want_scheme + "://" + login_only + "/linkloginonly&"),
              std::string::npos)
              << tls_class << scheme << login_only;
        }
}

TEST(redirect_page, ErrorUnencodedMissingHostEmptyLoginQueryKept) {
  redirect_inputs in = sample_inputs();
  in.error = kLoginRejected;
  in.host = "";
  in.login_url = "http://login.varnholt.net/login?site=7";
  const std::string page = compose_redirect_page(in);
  const std::string location = header_of(page, "Location");
  EXPECT_EQ(location.rfind("http://login.varnholt.net/login?site=7?identity=", 0), 0u);
  EXPECT_NE(location.find("&link-orig=&error=Wrong username or password, or expired account, "
                          "or quota&chap-id="),
            std::string::npos);
  EXPECT_NE(page.find("name=\"link-orig\" value=\"\">"), std::string::npos);
  EXPECT_NE(page.find("name=\"error\" value=\"" + std::string(kLoginRejected) + "\">"),
            std::string::npos);
}

TEST(redirect_page, RequestHostCannotBreakTheHeaderOrTheForm) {
  redirect_inputs in = sample_inputs();
  in.host = "a\r\nSet-Cookie: x&mac=1\"><b";
  const std::string page = compose_redirect_page(in);
  const std::string head = page.substr(0, page.find("\r\n\r\n"));
  EXPECT_EQ(head.find("Set-Cookie: x"), std::string::npos);
  EXPECT_NE(
      header_of(page, "Location").find("link-orig=a%0D%0ASet-Cookie:%20x%26mac=1%22%3E%3Cb&error="),
      std::string::npos);
  EXPECT_NE(page.find("name=\"link-orig\" value=\"a\r\nSet-Cookie: x&amp;mac=1&quot;&gt;&lt;b\">"),
            std::string::npos);
  EXPECT_EQ(header_of(page, "Content-Length"), std::to_string(body_of(page).size()));
}

TEST(form_var, CasesOfTheVariableReader) {
  struct row {
    const char* text;
    const char* name;
    std::size_t size;
    const char* want;
  } rows[] = {
      {"username=alice&password=x", "username", 100, "alice"},
      {"USERNAME=alice", "username", 100, "alice"},
      {"username=a&username=b", "username", 100, "a"},
      {"user=a", "username", 100, ""},
      {"username", "username", 100, ""},
      {"dst=http%3A%2F%2Fexample.com%2F%3Fa%3D1+2", "dst", 160, "http://example.com/?a=1 2"},
      {"p=%zz%4", "p", 100, "%zz%4"},
      {"p=ab%00cd", "p", 100, "ab"},
      {"x=1&&p=&q=2", "p", 100, ""},
      {"", "p", 100, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(form_var(r.text, r.name, r.size), r.want) << r.text;
  // The encoded length decides: 99 characters fit a 100-byte field, 100 do not.
  EXPECT_EQ(form_var("u=" + std::string(99, 'a'), "u", 100), std::string(99, 'a'));
  EXPECT_EQ(form_var("u=" + std::string(100, 'a'), "u", 100), "");
  std::string escaped;
  for (int i = 0; i < 22; ++i) escaped += "%41";  // 66 encoded characters, 22 decoded
  EXPECT_EQ(form_var("u=" + std::string(33, 'a') + escaped, "u", 100).size(), 55u);
  EXPECT_EQ(form_var("u=" + std::string(34, 'a') + escaped, "u", 100), "");
}

TEST(escaping, HtmlAndLocationValues) {
  EXPECT_EQ(html_escape("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&#39;");
  EXPECT_EQ(location_value("example.com:8080"), "example.com:8080");
  EXPECT_EQ(location_value("a b\r\n#%+\x7f\xc3"), "a%20b%0D%0A%23%25%2B%7F%C3");
}

TEST(user_agent, ClassesInTheirOrder) {
  const std::pair<const char*, const char*> rows[] = {
      {"MOZILLA/5.0 (WINDOWS PHONE 8.0; ANDROID 4.0)", "Android"},
      {"MOZILLA/5.0 (X11; LINUX X86_64)", "Linux"},
      {"MOZILLA/5.0 (MACINTOSH; IPHONE OS 14)", "iPhone"},
      {"HTC_TOUCH", "Windows Phone"},
      {"MOZILLA/5.0 (WINDOWS NT 10.0; WIN64)", "Windows"},
      {"CURL/7.88.1", "N/A"},
      {"", "N/A"},
  };
  for (const auto& [agent, want] : rows) EXPECT_EQ(classify_user_agent(agent), want) << agent;
}

TEST(login_texts, RatesTimesQuotas) {
  struct row {
    std::uint32_t up, down;
    const char* rate_limit;
    const char* want_up;
    const char* want_down;
  } rows[] = {
      {2 * 1048576, 4 * 1048576, "9M/9M", "2048kbit", "4096kbit"},
      {0, 4 * 1048576, "2M/4M", "2mbit", "4mbit"},
      {0, 0, "1M/2M 2M/4M", "1m", "2m 2m"},
      {0, 0, "512k", "512k", ""},
      {0, 0, "", "", ""},
  };
  for (const auto& r : rows) {
    const rate_texts got = login_rate_texts(r.up, r.down, r.rate_limit);
    EXPECT_EQ(got.upload, r.want_up) << r.rate_limit;
    EXPECT_EQ(got.download, r.want_down) << r.rate_limit;
  }
  EXPECT_EQ(session_time_text(0), "UNLIMITED");
  EXPECT_EQ(session_time_text(86400 + 3600 + 60 + 1), "1.01:01:01");
  EXPECT_EQ(session_time_text(59), "0.00:00:59");
  EXPECT_EQ(quota_text(0), "UNLIMITED");
  EXPECT_EQ(quota_text(1048576 + 524288), "1 MB");
}

// After a refused login the guest's next try keeps the host of the site asked for.
TEST(login_texts, DestinationHostOfARefusedLogin) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://news.example/a?b=1", "news.example"},
      {"https://shop.example:8443#top", "shop.example:8443"},
      {"http://a-very-long-host-name.example/", "a-very-long-host-name.e"},  // cut as a Host is
      {"http://", "10.200.1.1"},
      {"http:///path", "10.200.1.1"},
      {"ftp://files.example/", "10.200.1.1"},
      {"javascript:alert(1)", "10.200.1.1"},
      {"", "10.200.1.1"}};
  for (const auto& [dst, host] : cases) EXPECT_EQ(destination_host(dst, "10.200.1.1"), host) << dst;
}

TEST(login_texts, ShortPagesAndTheSuccessPage) {
  EXPECT_EQ(window_closing_page().size(), 133u);
  EXPECT_EQ(window_closing_page().rfind("<html><script type=\"text/javascript\">window.open(", 0),
            0u);
  const std::string page = compose_success_page({"http://example.com/?a=1&b=\"><script>", "alice",
                                                 "1.01:01:01", "4mbit", "2mbit", "UNLIMITED"});
  EXPECT_EQ(
      page.rfind("HTTP/1.0 200 OK \r\nContent-Type: text/html\r\nPragma: no-cache\r\n\r\n", 0), 0u);
  EXPECT_EQ(page.find("Content-Length"), std::string::npos);
  const std::string dst = "http://example.com/?a=1&amp;b=&quot;&gt;&lt;script&gt;";
  EXPECT_NE(page.find("content=\"0;URL=" + dst + "\""), std::string::npos);
  EXPECT_NE(page.find("<form method=\"get\" action=\"" + dst + "\">"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  std::size_t at = 0;
  for (const char* row :
       {"<td>Account</td><td>alice</td>", "<td>Time</td><td>1.01:01:01</td>",
        "<td>Download Limit Speed</td><td>4mbit</td>", "<td>Upload Limit Speed</td><td>2mbit</td>",
        "<td>Quota</td><td>UNLIMITED</td>", "<td>Total Downloaded</td><td>0 MB</td>",
        "<td>Total Uploaded</td><td>0 MB</td>", "value=\"Continue...\""}) {
    const auto found = page.find(row, at);
    ASSERT_NE(found, std::string::npos) << row;
    at = found;
  }
}

TEST(login_texts, TheSuccessPageFollowsOnlyWebAddresses) {
  struct destination {
    std::string dst;
    std::string followed;
  };
  for (const destination& d : std::vector<destination>{
           {"http://192.0.2.80/welcome", "http://192.0.2.80/welcome"},
           {"HTTPS://example.com/a?b=c", "HTTPS://example.com/a?b=c"},
           {"javascript:alert(document.cookie)", ""},
           {"JavaScript:alert(1)", ""},
           {" javascript:alert(1)", ""},
           {"data:text/html,<script>alert(1)</script>", ""},
           {"vbscript:msgbox(1)", ""},
           {"//example.com/", ""},
           {"/admin.htm", ""},
           {"http:alert(1)", ""},
           {"http://", ""},
           {"", ""}}) {
    EXPECT_EQ(followed_destination(d.dst), d.followed) << d.dst;
    const std::string page = compose_success_page({d.dst, "alice", "UNLIMITED", "", "", "UNLIMITED"});
    const std::string shown = html_escape(d.followed);
    EXPECT_NE(page.find("content=\"0;URL=" + shown + "\""), std::string::npos) << d.dst;
    EXPECT_NE(page.find("<form method=\"get\" action=\"" + shown + "\">"), std::string::npos) << d.dst;
  }
}

TEST(web_options, MemoryClassPicksTheList) {
  using list = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(web_option_list(50.0), (list{{"listening_ports", "80,8081"},
                                         {"num_threads", "16"},
                                         {"document_root", "/www/varnholt"},
                                         {"request_timeout_ms", "5000"},
                                         {"listen_backlog", "2048"}}));
  EXPECT_EQ(web_option_list(50.1), (list{{"listening_ports", "80,8081,8082s"},
                                         {"num_threads", "64"},
                                         {"ssl_certificate", "/etc/ssl_cert.pem"},
                                         {"document_root", "/www/varnholt"},
                                         {"request_timeout_ms", "5000"},
                                         {"listen_backlog", "2048"}}));
}

}  // namespace

TEST(status_page, HeadRowsAndLogoutForm) {
  const std::string page =
      compose_status_page({"10.200.0.10", "AA-BB-CC-DD-EE-10", "<al&ce>", "0.01:00:00", "4mbit",
                           "2mbit", "UNLIMITED", "12 MB", "0 MB"});
  EXPECT_EQ(page.substr(0, page.find("\r\n\r\n") + 4),
            "HTTP/1.0 200 OK \r\nContent-Type: text/html\r\nPragma: no-cache\r\n"
            "Ip: 10.200.0.10\r\nMAC: AA-BB-CC-DD-EE-10\r\nIs-HTTPS: 1\r\n\r\n");
  for (const char* part :
       {"<title>Hotspot</title>", "<td colspan=\"2\" align=\"center\">&lt;al&amp;ce&gt;</td>",
        "<th>Time&nbsp;</th><td>&nbsp;0.01:00:00</td>", "<th>Download&nbsp;</th><td>&nbsp;4mbit",
        "<th>Upload&nbsp;</th><td>&nbsp;2mbit", "<th>Data left&nbsp;</th><td>&nbsp;UNLIMITED",
        "lang=\"en\"",
        "<th>Downloaded&nbsp;</th><td>&nbsp;12 MB", "<th>Uploaded&nbsp;</th><td>&nbsp;0 MB",
        "<form action='http://1.0.0.0/logout' method='post'>", "value='LOGOUT'"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // Every line of the page ends with CR LF.
  std::size_t lf = 0;
  while ((lf = page.find('\n', lf + 1)) != std::string::npos) EXPECT_EQ(page[lf - 1], '\r');
}

TEST(status_page, TextsOfTheRecord) {
  client_record r;
  r.address = "10.200.0.10";
  r.user = "alice";
  r.time_left = 90061;  // 1 day, 1 hour, 1 minute, 1 second
  r.quota = (5ull << 20) + 1;
  r.download_total = (1ull << 20) - 1;
  r.upload_total = 2ull << 20;
  status_inputs in = status_of(r);
  EXPECT_EQ(in.time_text, "1.01:01:01");
  EXPECT_EQ(in.data_left, "2 MB") << "the quota less what both directions used";
  EXPECT_EQ(in.downloaded, "0 MB");
  EXPECT_EQ(in.uploaded, "2 MB");
  r.upload_total = 7ull << 40;  // past the quota before the pass ended the session
  in = status_of(r);
  EXPECT_EQ(in.data_left, "0 MB");
  EXPECT_EQ(in.uploaded, "7340032 MB");
  r.no_time_limit = r.no_data_limit = 1;
  in = status_of(r);
  EXPECT_EQ(in.time_text, "UNLIMITED");
  EXPECT_EQ(in.data_left, "UNLIMITED");
  r.no_time_limit = 0;
  r.time_left = -3;  // ran out before the pass ended it
  EXPECT_EQ(status_of(r).time_text, "0.00:00:00");
}
