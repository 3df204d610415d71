// TLS with a certificate nobody trusts: the server is cpp-httplib built with OpenSSL, as Debian
// ships it, and the certificate is made by the openssl program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "net/http_client.h"
#include "support/temp_dir.h"

using namespace sortwell;
using namespace sortwell::net;

namespace {

// A request that unexpectedly succeeds is recorded as a failure but still returns an error, so the
// test below goes on to stop its server and join the thread.
HttpError expect_http_error(const HttpRequest& request)
{
    try {
        perform(request);
    } catch (const HttpError& e) {
        return e;
    }
    ADD_FAILURE() << "no HttpError for " << request.method << " " << request.url;
    return HttpError(HttpError::Kind::Transport, "");
}

}  // namespace

// Looks at both ends: the client has to report the certificate, and the handler's count has to
// stay at zero, so no request was delivered before the refusal.
TEST(HttpTls, AnUntrustedCertificateIsRefused)
{
    sortwell::testing::TempDir dir;
    const std::string key = (dir / "key.pem").string();
    const std::string cert = (dir / "cert.pem").string();
    // The certificate names the address used in the URL, which leaves the missing trust as the
    // reason to refuse it. With -nodes the key is stored unencrypted, so the server can load it
    // without a passphrase.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";

    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    std::atomic<int> served{0};
    tls.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("{}", "application/json");
    });
    // Binding before the thread starts makes the port known here.
    int port = tls.bind_to_any_port("127.0.0.1");
    std::thread loop([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    auto e = expect_http_error(req);
    // Stopped and joined before the checks, since destroying a thread that is still joinable ends
    // the whole program.
    tls.stop();
    loop.join();
    EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
    EXPECT_EQ(served.load(), 0);
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
}
