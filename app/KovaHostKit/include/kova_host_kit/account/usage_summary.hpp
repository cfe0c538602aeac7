// The account section's relay usage texts, made from the daemon's figures.
#pragma once

#include <cstdint>
#include <optional>

#include <QtCore/QLocale>
#include <QtCore/QString>

namespace kova::local::v1 {
class HostUsage;
}

namespace kova_host_kit::account {

struct UsageSummary {
  QString month;                  // used amount, or "used of fair use"
  std::optional<double> fraction;  // used share of the fair-use amount, 0 to 1
  QString speed;                  // "<n> Mbps"
  std::optional<QString> resets;  // "Resets on <month day>"
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;

  // Numbers and the date in `locale`; the date always in UTC.
  static UsageSummary make(const kova::local::v1::HostUsage& usage, const QLocale& locale);
};

// The month's fair-use amount (field 7 of the figures, kept among the
// message's unknown fields when this build's schema lacks it); 0 for none.
std::uint64_t month_bytes_fair_use(const kova::local::v1::HostUsage& usage);

// A byte count in decimal units, megabytes to terabytes ("0 MB", "523 MB",
// "1.5 GB", "12.35 TB"), the number in `locale`.
QString format_relay_bytes(std::uint64_t bytes, const QLocale& locale);

}  // namespace kova_host_kit::account
