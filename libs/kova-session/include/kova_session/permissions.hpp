// Permission sets as the session computes them, the ceiling of a session
// purpose, and the cleaning of viewer-chosen display names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kova/v1/auth.kova.fwd.hpp"
#include "kova_trust/approvals/permissions_message.hpp"
#include "kova_trust/records/grants.hpp"

namespace kova_session {

using Permissions = kova_trust::grants::Permissions;

// Per flag: a and b, a or b, a and not b.
Permissions permissions_and(const Permissions& a, const Permissions& b);
Permissions permissions_or(const Permissions& a, const Permissions& b);
Permissions permissions_without(const Permissions& a, const Permissions& b);
// True when every flag of `a` is also in `b`.
bool permissions_within(const Permissions& a, const Permissions& b);

// The most a session of `purpose` (the SessionPurpose number; unknown numbers
// count as unspecified) may ever be granted. View-only leaves a desktop
// session only viewing and audio.
Permissions purpose_ceiling(std::int32_t purpose, bool view_only);

// The flags as the session protocol carries them.
using kova_trust::grants::to_message;

// The display name a viewer chose, fit to be shown: controls, bidirectional
// formatting and invisible characters dropped, at most three combining marks
// kept on a character, a run of white space made one space, at most 40
// characters kept, then white space trimmed at both ends. Invalid UTF-8
// becomes U+FFFD.
std::string sanitize_display_name(std::string_view name);

}  // namespace kova_session
