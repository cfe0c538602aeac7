/*
 * Links each permission kind to its text name and to its getter and setter on the wire message.
 * One table drives the name lookup and the flag access, so callers can loop over kinds instead of
 * naming each field.
 */
#include "kova_host_kit/permission_kind.hpp"

#include "kova/v1/auth.kova.hpp"

namespace kova_host_kit {

namespace {

// The member pointers are called on a Permissions object with the .* operator, as flag and
// set_flag do.
struct KindFlag {
  std::string_view raw;
  bool (kova::v1::Permissions::*get)() const;
  void (kova::v1::Permissions::*set)(bool);
};

// Indexed by PermissionKind.
constexpr std::array<KindFlag, kAllPermissionKinds.size()> kKindFlags = {{
    {"view", &kova::v1::Permissions::view, &kova::v1::Permissions::set_view},
    {"control", &kova::v1::Permissions::control, &kova::v1::Permissions::set_control},
    {"clipboard", &kova::v1::Permissions::clipboard, &kova::v1::Permissions::set_clipboard},
    {"files", &kova::v1::Permissions::files, &kova::v1::Permissions::set_files},
    {"audio", &kova::v1::Permissions::audio, &kova::v1::Permissions::set_audio},
    {"microphone", &kova::v1::Permissions::microphone, &kova::v1::Permissions::set_microphone},
    {"terminal", &kova::v1::Permissions::terminal, &kova::v1::Permissions::set_terminal},
    {"tunnel", &kova::v1::Permissions::tunnel, &kova::v1::Permissions::set_tunnel},
    {"power", &kova::v1::Permissions::power, &kova::v1::Permissions::set_power},
    {"privacy", &kova::v1::Permissions::privacy, &kova::v1::Permissions::set_privacy},
    {"record", &kova::v1::Permissions::record, &kova::v1::Permissions::set_record},
}};

// The enum value is the row number, with no bounds check. A new kind needs its row at the matching
// position: a missing row would still compile and leave null member pointers.
const KindFlag& kind_flag(PermissionKind kind) { return kKindFlags[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view raw_value(PermissionKind kind) { return kind_flag(kind).raw; }

std::optional<PermissionKind> permission_kind(std::string_view text) {
  for (PermissionKind kind : kAllPermissionKinds) {
    // The match is exact and case-sensitive: "view" is found, "View" gives nullopt.
    if (raw_value(kind) == text) return kind;
  }
  return std::nullopt;
}

bool flag(const kova::v1::Permissions& p, PermissionKind kind) { return (p.*kind_flag(kind).get)(); }

void set_flag(kova::v1::Permissions& p, PermissionKind kind, bool on) { (p.*kind_flag(kind).set)(on); }

// The result follows the order of kAllPermissionKinds, without duplicates as long as that list has
// none.
std::vector<PermissionKind> enabled(const kova::v1::Permissions& p) {
  std::vector<PermissionKind> out;
  for (PermissionKind kind : kAllPermissionKinds) {
    if (flag(p, kind)) out.push_back(kind);
  }
  return out;
}

}  // namespace kova_host_kit
