// The TLS stream adapter against Debian's openssl tool as the server: the
// exporter value without context must equal what `s_server -keymatexport`
// prints, over TLS 1.2 and TLS 1.3, and data must pass both ways.
#include "kova_net/tls/stream.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_ws_relay.hpp"

namespace kova_net::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OpenSslServer {
 public:
  explicit OpenSslServer(const char* version_flag) {
    dir_ = fs::temp_directory_path() / fmt::format("kova-sserver-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
    const auto d = dir_.string();
    const int made = std::system(
        fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem >{0}/req.log 2>&1",
                    d)
            .c_str());
    EXPECT_EQ(made, 0) << slurp(dir_ / "req.log");
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = probe.local_endpoint().port();
    probe.close();
    // s_server ends a connection when its standard input ends, so the test
    // holds a pipe open for it until the server is dropped.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const std::string port = fmt::format("127.0.0.1:{}", port_);
    const std::string cert = d + "/cert.pem", key = d + "/key.pem", out = d + "/out.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::close(fds[1]);
      ::execlp("openssl", "openssl", "s_server", "-accept", port.c_str(), "-naccept", "1", version_flag, "-cert",
               cert.c_str(), "-key", key.c_str(), "-keymatexport", "EXPORTER-kova-signal-v1", "-keymatexportlen",
               "32", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    stdin_ = fds[1];
    for (int i = 0; i < 100 && slurp(dir_ / "out.log").find("ACCEPT") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~OpenSslServer() {
    ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::uint16_t port() const { return port_; }
  std::string cert_pem() const { return slurp(dir_ / "cert.pem"); }
  // The hex value after "Keying material: ", once the server printed it.
  std::string keying_material() const {
    for (int i = 0; i < 100; ++i) {
      const std::string out = slurp(dir_ / "out.log");
      const auto at = out.find("Keying material: ");
      if (at != std::string::npos) {
        auto value = out.substr(at + 17, 64);
        for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return value;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return slurp(dir_ / "out.log");
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(TlsStream, ExporterWithoutContextMatchesOpenSsl) {
  for (const char* flag : {"-tls1_3", "-tls1_2"}) {
    OpenSslServer server(flag);
    auto config = WebClientConfig::create(std::make_shared<RootStore>(RootStore::from_pem(server.cert_pem()).value()), {});
    ASSERT_TRUE(config) << flag;
    auto session = (*config)->new_session("127.0.0.1");
    ASSERT_TRUE(session);

    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    TlsStream stream(std::move(socket), std::move(*session));
    boost::system::error_code hs;
    stream.async_handshake([&](boost::system::error_code ec) { hs = ec; });
    io.run();
    ASSERT_FALSE(hs) << flag << ": " << hs.message();
    EXPECT_EQ(stream.is_tls13(), std::string_view(flag) == "-tls1_3");

    std::array<std::uint8_t, 32> value{};
    ASSERT_TRUE(stream.export_keying_material(value, "EXPORTER-kova-signal-v1"));
    std::string hex;
    for (auto b : value) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, server.keying_material()) << flag;

    // s_server echoes nothing, but a write must go through and a shutdown
    // must send close_notify without error.
    io.restart();
    boost::system::error_code wr, sd;
    const std::string ping = "ping\n";
    asio::async_write(stream, asio::buffer(ping), [&](boost::system::error_code ec, std::size_t) {
      wr = ec;
      stream.async_shutdown([&](boost::system::error_code ec2) { sd = ec2; });
    });
    io.run();
    EXPECT_FALSE(wr) << wr.message();
    EXPECT_FALSE(sd) << sd.message();
  }
}

// write_now hands sealed records to the socket at once while it has room;
// with a peer that does not read, the rest waits for async_flush, and the
// peer then reads every byte in order.
TEST(TlsStream, WriteNowSendsAtOnceAndFlushesTheRest) {
  const kova_test::TestPki pki = kova_test::make_test_pki();
  asio::io_context io;
  asio::ssl::context ssl(asio::ssl::context::tls_server);
  ssl.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  ssl.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ssl::stream<tcp::socket> server(io, ssl);
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
    ASSERT_FALSE(ec);
    server.async_handshake(asio::ssl::stream_base::server, [](boost::system::error_code) {});
  });
  auto config = WebClientConfig::create(std::make_shared<RootStore>(RootStore::from_pem(pki.ca_pem).value()), {});
  ASSERT_TRUE(config);
  auto session = (*config)->new_session("localhost");
  ASSERT_TRUE(session);
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  TlsStream client(std::move(socket), std::move(*session));
  boost::system::error_code hs;
  client.async_handshake([&](boost::system::error_code ec) { hs = ec; });
  io.run();
  ASSERT_FALSE(hs) << hs.message();

  std::vector<std::uint8_t> small(1000, 0x11);
  auto now = client.write_now(small);
  ASSERT_TRUE(now);
  EXPECT_TRUE(*now) << "an idle socket takes a small batch at once";

  // Far more than the socket buffers hold while nobody reads.
  std::vector<std::uint8_t> big(16u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  now = client.write_now(big);
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);
  boost::system::error_code flushed = asio::error::would_block;
  client.async_flush([&](boost::system::error_code ec) { flushed = ec; });
  std::vector<std::uint8_t> got(small.size() + big.size());
  boost::system::error_code read;
  asio::async_read(server, asio::buffer(got), [&](boost::system::error_code ec, std::size_t) { read = ec; });
  io.restart();
  io.run();
  EXPECT_FALSE(flushed) << flushed.message();
  ASSERT_FALSE(read) << read.message();
  EXPECT_TRUE(std::equal(small.begin(), small.end(), got.begin()));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + static_cast<std::ptrdiff_t>(small.size())));
}

}  // namespace
}  // namespace kova_net::tls
