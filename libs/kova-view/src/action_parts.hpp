// Small pieces the viewer's actions share (defined in viewer_actions.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/host_message.kova.hpp"
#include "kova_net/link.hpp"
#include "kova_trust/crypto/blake3.hpp"
#include "kova_view/viewer.hpp"
#include "kova_wire/message.hpp"

namespace kova_view::action_parts {

std::uint64_t random_u64();
std::string hex(std::span<const std::uint8_t> bytes);
std::int64_t now_unix_ms();
boost::asio::awaitable<bool> write_all(kova_net::LinkSend& s, std::span<const std::uint8_t> bytes);
// One length-prefixed message on a typed stream.
boost::asio::awaitable<bool> write_message(kova_net::LinkSend& s, const kova_wire::Message& m);
std::optional<kova_trust::crypto::Blake3Digest> file_blake3(const std::filesystem::path& file);
// The session's control messages until `pick` takes one, at most `limit`.
boost::asio::awaitable<std::expected<kova::v1::HostMessage, std::string>> await_message(
    ViewerSession& s, kova_rt::Duration limit, std::function<bool(const kova::v1::HostMessage&)> pick, std::string what);

}  // namespace kova_view::action_parts
