/*
 * Turns a host usage message into the texts and the fraction shown for relay use. The fair-use
 * limit is not read through an accessor: it is picked out of the message's unknown fields by
 * walking the protobuf wire format. UsageSummary::make combines it with byte, speed and date
 * formatting in the caller's locale, with wording from Qt's translations and the date pattern from
 * ICU.
 */
#include "kova_host_kit/account/usage_summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>

#include <QtCore/QCoreApplication>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "kova/local/v1/local.kova.hpp"

namespace kova_host_kit::account {

namespace {

// Reads one base-128 varint; false at the end of the bytes or past 10 bytes.
bool read_varint(std::string_view bytes, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= bytes.size()) return false;
    const auto b = static_cast<std::uint8_t>(bytes[pos++]);
    // Each byte adds seven bits, lowest first: 0x96 0x01 gives 22 + (1 << 7) = 150.
    out |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// A number with at most `digits` fraction digits, trailing zeros dropped.
QString short_number(double value, int digits, const QLocale& locale) {
  const double scale = std::pow(10.0, digits);
  const double rounded = std::round(value * scale) / scale;
  int shown = 0;
  // Finds the last digit that matters by testing whether one digit fewer changes the value. For
  // 1.50 with two digits, d = 2 changes nothing, but at d = 1 rounding gives 2, so one digit is
  // shown. The tolerance is there because doubles can't hold most decimal fractions exactly.
  for (int d = digits; d > 0; --d) {
    const double s = std::pow(10.0, d - 1);
    if (std::fabs(std::round(rounded * s) / s - rounded) > 1e-9 * std::max(1.0, std::fabs(rounded))) {
      shown = d;
      break;
    }
  }
  return locale.toString(rounded, 'f', shown);
}

QString usage_text(const char* english, const char* comment) {
  return QCoreApplication::translate("UsageSummary", english, comment);
}

QString month_day(std::int64_t unix_s, const QLocale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale icu_locale(locale.name().toStdString().c_str());
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icu_locale, status));
  if (U_FAILURE(status)) return {};
  // "MMMd" only names the wanted fields; the generator returns their order and punctuation for the
  // locale.
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("MMMd"), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat format(pattern, icu_locale, status);
  if (U_FAILURE(status)) return {};
  // In UTC the day doesn't depend on the host's zone: midnight UTC on 1 May would read 30 April
  // further west. The format takes ownership of the zone.
  format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  icu::UnicodeString text;
  // ICU counts dates in milliseconds, hence the factor.
  format.format(static_cast<UDate>(unix_s) * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return QString::fromStdString(utf8);
}

}  // namespace

// Returns 0 when the field is absent; malformed bytes end the walk with whatever was found before
// them. A key holds the wire type in its low three bits and the field number above: 0x38 is 56, so
// type 0 and field 7.
std::uint64_t month_bytes_fair_use(const kova::local::v1::HostUsage& usage) {
  const std::string_view bytes = usage.unknown_fields();
  std::uint64_t found = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint64_t key = 0, value = 0;
    if (!read_varint(bytes, pos, key)) break;
    switch (key & 7) {
      case 0:
        if (!read_varint(bytes, pos, value)) return found;
        if ((key >> 3) == 7) found = value;  // the last one counts
        break;
      case 1:
        if (bytes.size() - pos < 8) return found;
        pos += 8;
        break;
      case 2:
        // Compares with the bytes left instead of computing pos + value, which could wrap for a
        // huge length.
        if (!read_varint(bytes, pos, value) || value > bytes.size() - pos) return found;
        pos += std::size_t(value);
        break;
      case 5:
        if (bytes.size() - pos < 4) return found;
        pos += 4;
        break;
      default:
        return found;
    }
  }
  return found;
}

QString format_relay_bytes(std::uint64_t bytes, const QLocale& locale) {
  const auto clamped = std::min<std::uint64_t>(bytes, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  const double b = double(clamped);
  // Units are decimal: 2,340,000 bytes reads 2 MB and 1,500,000,000 reads 1.5 GB, with the
  // locale's own decimal sign.
  if (b < 1e9) return locale.toString(std::round(b / 1e6), 'f', 0) + QStringLiteral(" MB");
  if (b < 1e12) return short_number(b / 1e9, 2, locale) + QStringLiteral(" GB");
  return short_number(b / 1e12, 2, locale) + QStringLiteral(" TB");
}

UsageSummary UsageSummary::make(const kova::local::v1::HostUsage& usage, const QLocale& locale) {
  UsageSummary out;
  const QString used = format_relay_bytes(usage.month_bytes(), locale);
  // Zero means no known limit: the text then holds just the amount used, and the division below is
  // never by zero.
  if (const auto fair = month_bytes_fair_use(usage); fair != 0) {
    out.month = usage_text("%1 of %2", "Relay data this month: used of fair use")
                    .arg(used, format_relay_bytes(fair, locale));
    out.fraction = std::min(double(usage.month_bytes()) / double(fair), 1.0);
  } else {
    out.month = used;
  }
  out.speed = usage_text("%1 Mbps", "Relay speed").arg(short_number(usage.relay_kbps() / 1000.0, 1, locale));
  if (usage.month_resets_unix_s() >= 1) {
    out.resets = usage_text("Resets on %1", "When the monthly relay use starts again")
                     .arg(month_day(usage.month_resets_unix_s(), locale));
  }
  return out;
}

}  // namespace kova_host_kit::account
