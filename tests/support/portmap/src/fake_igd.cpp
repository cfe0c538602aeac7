/*
 * Plays a UPnP Internet gateway on a loopback TCP port, with a thread of its own that takes one
 * connection at a time. A request is read whole, passed to handle(), answered, and the connection
 * closed. A client first GETs the root description, then POSTs SOAP actions, which handle()
 * answers from a small table of port mappings. That table and the counters are shared between the
 * server thread and the test's calls, so both sides take m_ for them.
 */
#include "kova_test/fake_igd.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kova_test {

namespace {

// The nesting of InternetGatewayDevice, WANDevice and WANConnectionDevice is the path a UPnP
// client walks to reach WANIPConnection:1. handle() repeats that service type in its replies, so
// the two must change together. The paths in here are not compared with anything: a GET of
// whatever path returns this text, and a POST is told apart by its action.
constexpr const char* kRootDesc = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
)";

// Matches the first bare tag, so one with a prefix or attributes is not found; a missing or
// unclosed element gives an empty string. The 2 is for the angle brackets: for name "a" in
// "<a>7</a>", open is 0, start 3 and close 4, which yields "7".
std::string element(const std::string& body, const std::string& name) {
  const auto open = body.find("<" + name + ">");
  if (open == std::string::npos) return {};
  const auto start = open + name.size() + 2;
  const auto close = body.find("</" + name + ">", start);
  return close == std::string::npos ? std::string() : body.substr(start, close - start);
}

// The inner text goes in as it is, so it must already be well-formed XML.
std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

// UPnP carries SOAP faults on status 500, hence the single other reason phrase. Connection: close
// matches serve(), which ends the connection after one reply.
std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

FakeIgd::FakeIgd(std::string external_ip) : external_ip_(std::move(external_ip)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the kernel picks a free one and getsockname() reads it back;
  // tests can then run side by side.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake IGD: cannot listen");
  port_ = ntohs(a.sin_port);
  // Started last, since serve() uses fd_ at once.
  thread_ = std::thread([this] { serve(); });
}

FakeIgd::~FakeIgd() {
  // The order matters: the thread still polls fd_ until it sees stop_, so the socket is closed
  // after the join. An idle server notices within about 50 ms, one waiting for a slow client
  // later.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string FakeIgd::root_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }

std::vector<FakeIgd::Mapping> FakeIgd::mappings() const {
  // The copy is made under the lock, so the caller can inspect it while the server thread goes on
  // changing the table.
  std::lock_guard l(m_);
  return mappings_;
}

void FakeIgd::add_foreign(std::uint16_t external_port) {
  std::lock_guard l(m_);
  // Stands for a port held by another host: a client asking for the same external UDP port gets
  // the conflict error 718. It does not count as an add request.
  mappings_.push_back(Mapping{std::to_string(external_port), std::to_string(external_port), "192.0.2.99", "UDP", "0"});
}

int FakeIgd::descriptions() const {
  std::lock_guard l(m_);
  return descriptions_;
}

int FakeIgd::add_requests() const {
  std::lock_guard l(m_);
  return add_requests_;
}

void FakeIgd::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The short timeout is what lets the loop look at stop_ again when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    // Headers, then as much body as Content-Length says.
    for (;;) {
      pollfd q{c, POLLIN, 0};
      // A client silent for two seconds ends the reading, and what has arrived so far still goes
      // to handle().
      if (::poll(&q, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      const auto end = req.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t want = 0;
      for (const char* h : {"Content-Length:", "CONTENT-LENGTH:", "content-length:"}) {
        const auto at = req.find(h);
        // The position check keeps a match inside the body from counting as a header. stoul()
        // skips the space after the colon and stops at the line end.
        if (at != std::string::npos && at < end) want = std::stoul(req.substr(at + std::string(h).size()));
      }
      // The 4 is the blank line's own bytes: with it found at 100 and a Content-Length of 50, the
      // request is complete at 154 bytes.
      if (req.size() >= end + 4 + want) break;
    }
    const std::string out = handle(req);
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

std::string FakeIgd::handle(const std::string& req) {
  if (req.rfind("GET ", 0) == 0) {
    std::lock_guard l(m_);
    ++descriptions_;
    return http(200, kRootDesc);
  }
  const std::string ns = "urn:schemas-upnp-org:service:WANIPConnection:1";
  if (req.find("#AddPortMapping") != std::string::npos) {
    Mapping m{element(req, "NewExternalPort"), element(req, "NewInternalPort"), element(req, "NewInternalClient"),
              element(req, "NewProtocol"), element(req, "NewLeaseDuration")};
    // This refusal comes before the count, so add_requests() leaves it out, while a conflict below
    // is included.
    if (only_permanent && m.lease != "0")
      return http(500, envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                                "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>725</errorCode>"
                                "<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError>"
                                "</detail></s:Fault>"));
    {
      std::lock_guard l(m_);
      ++add_requests_;
      // A mapping is keyed by external port and protocol. The same client and internal port renew
      // it, replacing the lease; a different client or internal port is a conflict and leaves the
      // entry as it was.
      auto held = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& x) {
        return x.external_port == m.external_port && x.protocol == m.protocol;
      });
      if (held != mappings_.end() &&
          (held->internal_client != m.internal_client || held->internal_port != m.internal_port))
        return http(500, envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                  "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718"
                                  "</errorCode><errorDescription>ConflictInMappingEntry</errorDescription>"
                                  "</UPnPError></detail></s:Fault>"));
      if (held != mappings_.end())
        *held = m;
      else
        mappings_.push_back(m);
    }
    return http(200, envelope("<u:AddPortMappingResponse xmlns:u=\"" + ns + "\"/>"));
  }
  if (req.find("#GetExternalIPAddress") != std::string::npos)
    return http(200, envelope("<u:GetExternalIPAddressResponse xmlns:u=\"" + ns +
                              "\"><NewExternalIPAddress>" + external_ip_ +
                              "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"));
  // Other actions, DeletePortMapping among them, get an error with an empty body and leave the
  // table unchanged.
  return http(500, envelope(""));
}

}  // namespace kova_test
