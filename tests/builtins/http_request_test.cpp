// http_request against a real nginx: over HTTP and over HTTPS with a
// certificate of a CA made for the test, with a slow answer (the timeout),
// a huge one (the cap), a redirect, the hosts `httpallow` lets through, and
// the errors of its arguments.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "builtin_pages.h"
#include "control/child_process.h"
#include "control/control_support.h"
#include "core/configuration.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  std::string page, expected;
};

class HttpRequestPages : public ::testing::Test {
protected:
  static inline fs::path dir;
  static inline std::unique_ptr<ChildProcess> nginx;
  static inline unsigned short httpPort = 0, httpsPort = 0;

  static void makeCertificates() {
    std::string d = dir.string();
    std::string commands =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=korvex-test-ca && openssl req -newkey rsa:2048 -nodes -keyout site.key -out site.csr "
        "-subj /CN=localhost && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out site.pem -days 2 "
        "-extfile san.ext >/dev/null 2>&1";
    ASSERT_EQ(std::system(commands.c_str()), 0);
  }

  static void SetUpTestSuite() {
    char pattern[] = "/tmp/korvex-http.XXXXXX";
    dir = mkdtemp(pattern);
    // nginx's workers run as another user
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    makeCertificates();
    writeFile(dir / "huge", std::string(2 * 1024 * 1024, 'x'));
    writeFile(dir / "fits", std::string(1000 * 1024, 'y'));
    httpPort = freePort();
    httpsPort = freePort();
    std::string d = dir.string();
    std::string locations = "    root " + d + ";\n"
                            "    location = /hello { add_header Xkvx yes; return 200 \"hello\"; }\n"
                            "    location = /echo { echo_read_request_body; echo -n \"$request_method [$http_x_kvx] "
                            "$request_body\"; }\n"
                            "    location = /slow { echo_sleep 5; echo done; }\n"
                            "    location = /moved { return 302 /hello; }\n";
    writeFile(dir / "nginx.conf",
              "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\nworker_processes 1;\ndaemon off;\n"
              "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
              "http {\n  access_log off;\n  client_body_temp_path " + d + "/body;\n"
              "  server {\n    listen 127.0.0.1:" + std::to_string(httpPort) + ";\n" + locations + "  }\n"
              "  server {\n    listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl;\n    ssl_certificate " + d +
              "/site.pem;\n    ssl_certificate_key " + d + "/site.key;\n" + locations + "  }\n}\n");
    nginx = std::make_unique<ChildProcess>("/usr/sbin/nginx", std::vector<std::string>{"-c", d + "/nginx.conf", "-p", d});
    for (int i = 0; i < 100 && (portIsFree(httpPort) || portIsFree(httpsPort)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static void TearDownTestSuite() {
    if (nginx) {
      nginx->signal(SIGTERM);
      nginx->wait();
      nginx.reset();
    }
    fs::remove_all(dir);
  }

  static std::string http(const std::string &path) { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }
  static std::string https(const std::string &path) { return "https://localhost:" + std::to_string(httpsPort) + path; }

  // The page in a request whose configuration has `secure` off, the test CA
  // trusted and the options given.
  std::string run(const std::string &page, std::initializer_list<std::pair<Option, std::string>> options = {}) {
    ParseFixture fixture;
    setOptionFromText(fixture.config, Option::Secure, "0");
    setOptionFromText(fixture.config, Option::Httpcafile, (dir / "ca.pem").string());
    for (const auto &[option, value] : options) setOptionFromText(fixture.config, option, value);
    return runPageIn(fixture, page);
  }
};

std::string inQuotes(const std::string &text) { return "\"" + text + "\""; }

// The answer's status, one header, its body.
std::string answerOf(const std::string &arguments) {
  return "<let r = http_request(" + arguments + ")><? r.status>|<? r.headers.xkvx>|<? r.body>";
}

TEST_F(HttpRequestPages, AnswersOverHttpAndHttps) {
  ASSERT_TRUE(nginx) << "nginx did not start";
  for (const std::string &hello : {http("/hello"), https("/hello")}) {
    EXPECT_EQ(run(answerOf("\"GET\", " + inQuotes(hello))), "200|yes|hello") << hello;
    EXPECT_EQ(run(answerOf("\"POST\", " + inQuotes(hello) + ", null, null, 5")), "200|yes|hello") << hello;
  }
  const Case cases[] = {
      {"<let h = ArAppend(array(0), \"X-Kvx: one\")><let r = http_request(\"PUT\", " + inQuotes(http("/echo")) +
           ", \"the body\", h)><? r.status>|<? r.body>",
       "200|PUT [one] the body"},
      {"<let r = http_request(\"HEAD\", " + inQuotes(http("/hello")) + ")><? r.status>|<? len(r.body)>", "200|0"},
      // redirects come back to the page, not followed
      {"<let r = http_request(\"GET\", " + inQuotes(http("/moved")) + ")><? r.status>|<? right(r.headers.location, 6)>",
       "302|/hello"},
      {"<let r = http_request(\"GET\", " + inQuotes(http("/missing")) + ")><? r.status>", "404"},
      {"<let r = http_request(\"GET\", " + inQuotes(http("/fits")) + ")><? len(r.body)>", "1024000"},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.page), c.expected) << c.page;
}

TEST_F(HttpRequestPages, CertificatesAreChecked) {
  ASSERT_TRUE(nginx);
  // the system's CAs do not know the test CA
  EXPECT_EQ(run("<? http_request(\"GET\", " + inQuotes(https("/hello")) + ")>", {{Option::Httpcafile, ""}}),
            "|error: 1/4 http_request failed: SSL certificate problem: unable to get local issuer certificate");
  // the certificate is for localhost and 127.0.0.1, not for another name of the host
  std::string otherName = "https://127.0.0.2:" + std::to_string(httpsPort) + "/hello";
  std::string out = run("<? http_request(\"GET\", " + inQuotes(otherName) + ")>");
  EXPECT_EQ(out.rfind("|error: 1/4 http_request failed:", 0), 0u) << out;
}

TEST_F(HttpRequestPages, TimeoutAndCap) {
  ASSERT_TRUE(nginx);
  const Case cases[] = {
      {"<? http_request(\"GET\", " + inQuotes(http("/slow")) + ", null, null, 1)>",
       "|error: 1/4 http_request timed out"},
      {"<? http_request(\"GET\", " + inQuotes(http("/huge")) + ")>", "|error: 1/4 Answer of http_request exceeds httpanswerlimit"},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.page, {{Option::Httpanswerlimit, "1024"}}), c.expected) << c.page;
  // the default cap of 10 MB lets 2 MB through
  EXPECT_EQ(run("<? len(http_request(\"GET\", " + inQuotes(http("/huge")) + ").body)>"), "2097152");
}

TEST_F(HttpRequestPages, HostsAndSchemes) {
  ASSERT_TRUE(nginx);
  std::string hello = inQuotes(http("/hello"));
  EXPECT_EQ(run("<? http_request(\"GET\", " + hello + ").status>", {{Option::Httpallow, "example.org, 127.0.0.1"}}),
            "200");
  EXPECT_EQ(run("<? http_request(\"GET\", " + hello + ")>", {{Option::Httpallow, "example.org localhost"}}),
            "|error: 1/4 Host not allowed by httpallow: 127.0.0.1");
  const Case cases[] = {
      {"<? http_request(\"GET\", \"file:///etc/passwd\")>", "|error: 1/4 URL of http_request must be an http or https URL"},
      {"<? http_request(\"GET\", \"ftp://127.0.0.1/\")>", "|error: 1/4 URL of http_request must be an http or https URL"},
      {"<? http_request(\"GET\", \"no url\")>", "|error: 1/4 URL of http_request must be an http or https URL"},
      {"<? http_request(\"get\", " + hello + ")>", "|error: 1/4 Method of http_request must be a word of capital letters"},
      {"<? http_request(\"GET\\r\\nX: y\", " + hello + ")>",
       "|error: 1/4 Method of http_request must be a word of capital letters"},
      {"<? http_request(\"GET\", " + hello + ", null, ArAppend(array(0), \"A: b\\r\\nC: d\"))>",
       "|error: 1/4 Headers of http_request must be Strings without line breaks"},
      {"<? http_request(\"GET\", " + hello + ", null, ArAppend(array(0), 1))>",
       "|error: 1/4 Headers of http_request must be Strings without line breaks"},
      {"<? http_request(\"GET\", " + hello + ", null, null, 0)>", "|error: 1/4 Timeout of http_request must be between 1 and 60 seconds"},
      {"<? http_request(\"GET\", " + hello + ", null, null, 61)>", "|error: 1/4 Timeout of http_request must be between 1 and 60 seconds"},
      {"<? http_request(\"GET\", " + hello + ", 1)>", "|error: 1/4 Parameter 3 must be of type String."},
      {"<? http_request(\"GET\", " + hello + ", null, \"h\")>", "|error: 1/4 Parameter 4 must be of type Tuple."},
      {"<? http_request(1, " + hello + ")>", "|error: 1/4 Parameter 1 must be of type String."},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.page), c.expected) << c.page;
}

// Like the file and process built-ins, it reaches outside the site: refused
// in secure mode.
TEST_F(HttpRequestPages, RefusedInSecureMode) {
  EXPECT_EQ(run("<? http_request(\"GET\", " + inQuotes(http("/hello")) + ")>", {{Option::Secure, "1"}}),
            "|error: 1/4 function not allowed in secure mode");
}

} // namespace
