#include "base/net/simple_request.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/net/curl_error.h"
#include "base/net/curl_http.h"
#include "base/net/network_request.h"
#include "base/net/proxy_credentials.h"
#include "base/net/proxy_detection.h"
#include "base/platform/error.h"
#include "gtest/gtest.h"
#include "tests/support/files.h"
#include "tests/support/isolated_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http_fixture.h"

namespace tobric {
namespace {

using corvane::testsupport::PatternBytes;
using corvane::testsupport::ReadFile;
using corvane::testsupport::Reply;
using corvane::testsupport::TestHttpServer;
using corvane::testsupport::WriteFile;
using std::chrono::seconds;

const HRESULT kInvalidResponse = platform::HresultFromWin32(kErrorHttpInvalidServerResponse);

// Keeps the total the last progress report named.
struct ProgressRecorder : NetworkRequestCallback {
  void OnRequestBegin() override {}
  void OnProgress(uint32_t, uint32_t total_bytes, uint32_t, uint32_t) override {
    total = total_bytes;
  }
  void OnRequestRetryScheduled(uint64_t) override {}
  std::atomic<uint32_t> total{0};
};

class SimpleRequestTest : public corvane::testsupport::LoopbackHttpTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LoopbackHttpTest::SetUp());
    HttpTimeouts timeouts;
    timeouts.connect_ms = 2000;
    timeouts.idle_ms = 300;
    ASSERT_EQ(HttpSession::Open(timeouts, &session_), S_OK);
    file_ = env_.root() + "/tmp/data.bin";
  }

  // A request of `url`, into `file` (empty: memory).
  std::unique_ptr<SimpleRequest> Make(const std::string& url, const std::string& file,
                                      uint64_t offset = 0, uint64_t length = 0) {
    auto request = std::make_unique<SimpleRequest>(offset, length);
    request->SetSession(session_.get());
    request->SetUrl(url);
    request->SetFileName(file);
    request->SetCallback(&progress_);
    return request;
  }

  platform::IsolatedEnv env_;
  std::unique_ptr<HttpSession> session_;
  ProgressRecorder progress_;
  std::string file_;
};

// --- Memory mode: statuses and headers ---------------------------------------

// An error page is an answer like any other (the request driver decides what
// its status means: the proxy tests show a 407 answered); a status outside
// the HTTP range is none.
TEST_F(SimpleRequestTest, StatusOutsideTheHttpRangeFails) {
  server_.SetRoute("/page", Reply::Text(599, "x"));
  auto request = Make(server_.Url("/page"), "");
  EXPECT_EQ(request->Send(), E_FAIL);
  EXPECT_EQ(request->GetStatusCode(), 599);
}

// --- Region mode ---------------------------------------------------------------

constexpr uint64_t kResourceSize = 100000;
constexpr uint64_t kOffset = 30000;
constexpr uint64_t kLength = 20000;

// A region on page boundaries goes to the disk in aligned runs, its unaligned
// end through the page cache; a region that finds no run free writes each
// piece as it comes. Either way exactly its bytes land, at its offset, asked
// for with the version they must be of and the region's own range.
TEST_F(SimpleRequestTest, RegionBytesLandTheSameWithAndWithoutWriteRuns) {
  constexpr uint64_t kSize = 1'000'000, kAt = 8192, kRegion = 600'000;
  server_.SetRoute("/movie", Reply::Pattern(kSize));
  for (const int runs : {-1, 0}) {
    SCOPED_TRACE(runs);
    SimpleRequest::SetWriteRunLimitForTesting(runs);
    const std::string filler(kSize, 'F');
    WriteFile(file_, filler);
    auto request = Make(server_.Url("/movie"), file_, kAt, kRegion);
    request->SetExpectedResourceSize(kSize);
    request->SetIfRange("\"v1\"");
    request->SetHeaders("range: bytes=0-0\r\n");
    EXPECT_EQ(request->Send(), S_OK);
    std::string expected = filler;
    expected.replace(kAt, kRegion, PatternBytes(kAt, kRegion));
    EXPECT_TRUE(ReadFile(file_) == expected);
    EXPECT_EQ(server_.requests().back().Header("range") + " " +
                  server_.requests().back().Header("if-range"),
              "bytes=8192-608191 \"v1\"");
    EXPECT_EQ(progress_.total, kRegion);
  }
  SimpleRequest::SetWriteRunLimitForTesting(-1);
}

TEST_F(SimpleRequestTest, RegionRefusesAnswersThatAreNotExactlyTheRegion) {
  const std::string range = "bytes 30000-49999/" + std::to_string(kResourceSize);
  const Reply whole = Reply::Pattern(kResourceSize).IgnoringRanges();
  const Reply longer =
      Reply::Text(206, PatternBytes(kOffset, kLength + 10)).WithHeader("Content-Range", range);
  const Reply shorter =
      Reply::Text(206, PatternBytes(kOffset, 5000)).WithHeader("Content-Range", range);
  const struct {
    const char* name; Reply reply; uint64_t expected_size; HRESULT result; const char* if_range = "";
  } cases[] = {
      {"200 ignoring the range", whole, 0, E_RANGES_REFUSED},
      {"200 of the version asked for", Reply(whole).WithHeader("ETag", "\"v1\""), kResourceSize,
       E_RANGES_REFUSED, "\"v1\""},
      {"200 of another version", Reply(whole).WithHeader("ETag", "\"v2\""), kResourceSize,
       E_FILE_CHANGED, "\"v1\""},
      {"200 of another size", Reply::Pattern(kResourceSize + 1).IgnoringRanges(), kResourceSize,
       E_FILE_CHANGED},
      {"resource size changed", Reply::Pattern(kResourceSize), kResourceSize + 1, E_FILE_CHANGED},
      {"204", Reply::Text(204, ""), 0, kInvalidResponse},
      {"body past the region", longer, 0, kInvalidResponse},
      {"body past the region, no length", Reply(longer).WithoutContentLength(), 0,
       kInvalidResponse},
      {"short body", Reply::Pattern(kResourceSize).CloseAfterBodyBytes(5000), 0,
       platform::HresultFromWin32(kErrorHttpConnectionError)},
      {"short body, no length", Reply(shorter).WithoutContentLength(), 0, kInvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filler(kResourceSize, 'F');
    WriteFile(file_, filler);
    server_.SetRoute("/movie", c.reply);
    auto request = Make(server_.Url("/movie"), file_, kOffset, kLength);
    request->SetExpectedResourceSize(c.expected_size);
    request->SetIfRange(c.if_range);
    EXPECT_EQ(request->Send(), c.result);
    // Whatever reached the region, nothing around it changed.
    std::string after = ReadFile(file_);
    if (after.size() == filler.size()) after.replace(kOffset, kLength, filler, kOffset, kLength);
    EXPECT_TRUE(after == filler);
  }
}

// --- Time limits, abort, pause -------------------------------------------------

TEST_F(SimpleRequestTest, IdleLimitEndsAStalledTransfer) {
  for (const Reply& reply : {Reply::Pattern(50000).StallBeforeHeaders(),
                             Reply::Pattern(50000).StallAfterBodyBytes(1000)}) {
    server_.SetRoute("/stuck", reply);
    auto request = Make(server_.Url("/stuck"), "");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request->Send(), platform::HresultFromWin32(platform::kErrorTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    server_.ReleaseStalls();
  }
}

TEST_F(SimpleRequestTest, AbortEndsAStalledSendPromptly) {
  HttpTimeouts slow;
  slow.idle_ms = 60'000;
  std::unique_ptr<HttpSession> session;
  ASSERT_EQ(HttpSession::Open(slow, &session), S_OK);
  size_t stalls = 0;
  for (const Reply& reply : {Reply::Pattern(500000).StallBeforeHeaders(),
                             Reply::Pattern(500000).StallAfterBodyBytes(100000)}) {
    server_.SetRoute("/stuck", reply);
    auto request = Make(server_.Url("/stuck"), file_);
    request->SetSession(session.get());
    auto result = std::async(std::launch::async, [&] { return request->Send(); });
    ASSERT_TRUE(server_.WaitForStalls(++stalls, seconds(10)));
    EXPECT_EQ(request->Abort(), S_OK);
    ASSERT_EQ(result.wait_for(seconds(2)), std::future_status::ready);
    EXPECT_EQ(result.get(), E_REQUEST_ABORTED);
    // Aborted for good: the next Send ends at once too.
    EXPECT_EQ(request->Send(), E_REQUEST_ABORTED);
  }
  server_.ReleaseStalls();
}

// --- Proxies -----------------------------------------------------------------

NetworkConfiguration ThroughProxy(const std::string& source, const std::string& proxy,
                                  const std::string& bypass = "") {
  return {.source = source, .script_url = "", .proxy = proxy, .bypass = bypass};
}

class SimpleRequestProxyTest : public SimpleRequestTest {
 protected:
  // Plain HTTP through proxy_; HTTPS through a port nobody serves.
  NetworkConfiguration Named(const std::string& bypass = "") {
    return ThroughProxy(
        "test", "http=127.0.0.1:" + std::to_string(proxy_.port()) + ";https=127.0.0.1:1", bypass);
  }

  TestHttpServer proxy_;
};

// Hands a NetworkRequest the test's configurations, in the test's order.
class ListedNetworkState : public UserNetworkState {
 public:
  ListedNetworkState(HttpSession* session, std::vector<NetworkConfiguration> list)
      : session_(session), list_(std::move(list)) {}
  HttpSession* session() override { return session_; }
  HRESULT BuildConfigurationList(std::vector<NetworkConfiguration>* configurations) override {
    *configurations = list_;
    return S_OK;
  }
  void RememberWorkingConfiguration(const NetworkConfiguration&) override {}

 private:
  HttpSession* const session_;
  const std::vector<NetworkConfiguration> list_;
};

const Reply kBasicChallenge =
    Reply::Text(407, "").WithHeader("Proxy-Authenticate", "Basic realm=\"corp\"");

// The default entry is for the servers a user logs in to, not for proxies.
TEST_F(SimpleRequestProxyTest, DefaultNetrcEntryIsNotOfferedToAProxy) {
  proxy_.SetRoute("/auth", kBasicChallenge);
  WriteFile(env_.root() + "/home/.netrc", "default login dan password d3fault\n");
  auto refused = Make(server_.Url("/auth"), "");
  refused->SetProxyConfig(Named());
  ASSERT_EQ(refused->Send(), S_OK);
  EXPECT_EQ(refused->GetStatusCode(), 407);
  EXPECT_EQ(proxy_.request_count(), 1u);
}

// A whole-file transfer keeps its state from one configuration to the next;
// the proxy authentication in it stays with the proxy it was made for.
TEST_F(SimpleRequestProxyTest, EachProxyGetsOnlyItsOwnCredentials) {
  TestHttpServer second_proxy;
  WriteFile(env_.root() + "/home/.netrc",
            "machine 127.0.0.1 login alice password s3cret\n"
            "machine localhost login bob password hunter2\n");
  proxy_.SetRoute("/file", {kBasicChallenge, Reply::Text(503, "first proxy is down")});
  second_proxy.SetRoute("/file", {kBasicChallenge, Reply::Pattern(1000)});
  ListedNetworkState network(
      session_.get(), {ThroughProxy("first", "127.0.0.1:" + std::to_string(proxy_.port())),
                       ThroughProxy("second", "localhost:" + std::to_string(second_proxy.port()))});
  NetworkRequest request(&network);
  request.AddRequest(std::make_unique<SimpleRequest>());

  ASSERT_EQ(request.Send(server_.Url("/file"), file_), S_OK);
  EXPECT_TRUE(ReadFile(file_) == PatternBytes(0, 1000));
  EXPECT_EQ(proxy_.requests().at(1).Header("proxy-authorization"), "Basic YWxpY2U6czNjcmV0");
  const auto second = second_proxy.requests();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_FALSE(second[0].HasHeader("proxy-authorization"));
  EXPECT_EQ(second[1].Header("proxy-authorization"), "Basic Ym9iOmh1bnRlcjI=");
  EXPECT_EQ(second[1].Header("x-proxy-manual-auth"), "1");
}

TEST_F(SimpleRequestProxyTest, ProxyHeadersNeverReachABypassedServer) {
  WriteFile(env_.root() + "/home/.netrc", "machine 127.0.0.1 login alice password s3cret\n");
  // A server that answers like a proxy would.
  server_.SetRoute("/page", {kBasicChallenge, Reply::Text(200, "page")});
  auto request = Make(server_.Url("/page"), "");
  request->SetProxyConfig(Named("127.0.0.1"));
  ASSERT_EQ(request->Send(), S_OK);
  EXPECT_EQ(proxy_.request_count(), 0u);
  for (const auto& seen : server_.requests()) {
    EXPECT_FALSE(seen.HasHeader("x-proxy-retry-count"));
    EXPECT_FALSE(seen.HasHeader("x-proxy-manual-auth"));
    EXPECT_FALSE(seen.HasHeader("proxy-authorization"));
  }
}

TEST_F(SimpleRequestProxyTest, PasswordsInProxyUrlsStayOutOfTheLog) {
  lorvane::testing::LogCapture log;
  server_.SetRoute("/page", Reply::Text(200, "page"));
  std::string refused = corvane::testsupport::ClosedPortUrl("");
  ASSERT_FALSE(refused.empty());
  refused.insert(refused.find("//") + 2, "alice:s3cret@");
  NetworkConfiguration script = ThroughProxy("script", "");
  script.script_url = "http://alice:s3cret@127.0.0.1:1/proxy.pac";
  ListedNetworkState network(session_.get(), {ThroughProxy("first", "http=" + refused), script});
  NetworkRequest request(&network);
  request.AddRequest(std::make_unique<SimpleRequest>());

  ASSERT_EQ(request.Send(server_.Url("/page"), ""), S_OK);
  EXPECT_EQ(log.Count("http=http://alice:***@127.0.0.1:"), 1u);
  EXPECT_GE(log.Count("script=http://alice:***@127.0.0.1:1/proxy.pac"), 2u);
  EXPECT_EQ(log.Count("s3cret"), 0u);
}

TEST(ChooseProxyTest, EntryForTheSchemePortAndBypass) {
  const struct {
    std::string proxy, bypass, url, chosen, no_proxy;
  } cases[] = {
      {"http=h1:81;https=h2:82", "", "https://example.com/a", "h2:82", ""},
      {"corp-proxy", "*.corp;<local>", "http://example.com/a", "corp-proxy:80",
       ".corp,localhost,127.0.0.1,::1"},
      {"corp-proxy:3128", "<local>", "http://intranet/a", "", ""},
      {"[::1]:3128", "http://a.example:8080, b.example", "http://example.com/a", "[::1]:3128",
       "a.example,b.example"},
      // Port 80 only for a plain HTTP proxy that names none.
      {"http://u:pw@h", "", "http://example.com/a", "http://u:pw@h:80", ""},
      {"https://h", "", "http://example.com/a", "https://h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " / " + c.url);
    RequestUrl url;
    ASSERT_EQ(ParseRequestUrl(c.url, &url), S_OK);
    const ProxyChoice choice = ChooseProxy(ThroughProxy("", c.proxy, c.bypass), url);
    EXPECT_EQ(choice.proxy, c.chosen);
    EXPECT_EQ(choice.no_proxy, c.no_proxy);
  }
}

// --- Stored credentials ------------------------------------------------------

TEST(NetrcTest, FindsTheMachineOrTheDefault) {
  const std::string netrc =
      "machine other login o password op\n"
      "default login d password dp\n"
      "machine Proxy.Corp login \"a b\" password \"p\\\"q\"\n"
      "macdef init\ncd /\n\n"
      "machine after login x password xp\n";
  // The host, and the user and password found for it.
  const std::array<std::string, 3> cases[] = {
      {"proxy.corp", "a b", "p\"q"}, {"after", "x", "xp"}, {"unknown", "d", "dp"}};
  for (const auto& [host, user, password] : cases) {
    ProxyCredentials found;
    ASSERT_TRUE(FindNetrcCredentials(netrc, host, &found)) << host;
    EXPECT_EQ(found.user + " " + found.password, user + " " + password);
  }
  ProxyCredentials found;
  EXPECT_FALSE(FindNetrcCredentials("machine a login u password p", "b", &found));
  EXPECT_FALSE(FindNetrcCredentials("machine a password p", "a", &found));
}

}  // namespace
}  // namespace tobric
