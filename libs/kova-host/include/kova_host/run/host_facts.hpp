// What a session tells its viewer about the host (SessionReady's facts), and
// the probe of whether the host is a virtual machine, which the network
// start reads once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova_session {
struct SessionHostFacts;
}

namespace kova_host::netstart {

// Whether the host is a virtual machine: `program` -n kern.hv_vmm_present
// ran, exited 0 and printed "1" (white space around it ignored). Blocks.
[[nodiscard]] bool probe_virtual_machine(const std::filesystem::path& program);
[[nodiscard]] bool vm_answer(bool exited_ok, std::string_view output);

// The account name of `uid` from the user database; none when it has none.
[[nodiscard]] std::optional<std::string> account_name(std::uint32_t uid);
// The hardware addresses of the host's network interfaces (loopback and
// all-zero ones left out), as lower-case "aa:bb:cc:dd:ee:ff", sorted.
[[nodiscard]] std::vector<std::string> mac_addresses();
// The system's version text.
[[nodiscard]] std::string os_version();
// What SessionReady tells a viewer admitted under `console_uid`.
[[nodiscard]] kova_session::SessionHostFacts host_facts(const std::string& host_name, std::uint32_t console_uid);

}  // namespace kova_host::netstart
