// Network namespaces for tests: a `NetLab` makes namespaces and veth pairs
// between them with `ip netns` and `ip link`, and removes all of them when it
// goes (also when the test fails; a later lab removes what a crashed run left
// behind). Nothing is ever configured in the machine's own namespace: veth
// ends are created directly inside the lab's namespaces.
//
// Two ways in:
// - `ScopedNetns` moves the calling thread into a namespace until it goes;
//   sockets opened meanwhile stay in that namespace for their whole life, so
//   a test can open each side's sockets in its namespace and then drive all
//   of them from the test thread.
// - `run_in` runs a function in a forked child inside a namespace, killed
//   when it runs over its time.
//
//   KOVA_NETNS_REQUIRE();
//   kova_test::NetLab lab;
//   auto& host = lab.add("host");
//   auto& viewer = lab.add("viewer");
//   lab.link(host, "eth0", "192.168.1.7/24", viewer, "eth0", "192.168.1.50/24");
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova_test {

// Why namespace tests cannot run here (not root, no `ip`, no namespace
// support), or none when they can.
std::optional<std::string> netns_unavailable();

#define KOVA_NETNS_REQUIRE()                                                  \
  do {                                                                        \
    if (auto kova_netns_why = ::kova_test::netns_unavailable())               \
      GTEST_SKIP() << "network namespaces unavailable: " << *kova_netns_why; \
  } while (0)

// Runs `argv` (no shell), waits at most `limit`; the exit status, or -1 when
// it could not start or was killed at the limit.
int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10));

class Netns {
 public:
  const std::string& name() const { return name_; }
  // Runs `argv` inside the namespace (`ip netns exec`); the exit status.
  int exec(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  friend class NetLab;
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class NetLab {
 public:
  NetLab();
  // Deletes every namespace it made, with the links inside them.
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A new namespace with its loopback up; its name is unique to this
  // process and lab. Fails the test (and returns a dead entry) when `ip`
  // refuses.
  Netns& add(const std::string& label);
  // A veth pair: `a_if` in `a` with `a_cidr`, `b_if` in `b` with `b_cidr`,
  // both up. Interface names are at most 15 bytes.
  void link(Netns& a, const std::string& a_if, const std::string& a_cidr, Netns& b, const std::string& b_if,
            const std::string& b_cidr);
  // Takes an interface of `ns` down or up.
  void set_up(Netns& ns, const std::string& ifname, bool up);

 private:
  std::string prefix_;
  std::vector<std::unique_ptr<Netns>> spaces_;
};

// Moves the calling thread into `ns` until destroyed, then back to where it
// was. Fails the test when it cannot.
class ScopedNetns {
 public:
  explicit ScopedNetns(const Netns& ns);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// Runs `fn` in a child process inside `ns`; its return value as the exit
// status, or -1 when it ran over `limit` (the child is killed) or could not
// enter the namespace.
int run_in(const Netns& ns, const std::function<int()>& fn, std::chrono::milliseconds limit);

}  // namespace kova_test
