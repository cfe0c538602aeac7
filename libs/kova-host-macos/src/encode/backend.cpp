/*
 * Answers inline encoding with an error code and gives each session setting its name as text.
 * setting_name dispatches on the variant's active alternative through an overload set of lambdas
 * and ignores the value the setting carries. The views it returns point at string literals, so
 * they stay valid for the whole program.
 */
#include "kova_host_macos/encode/backend.hpp"

namespace kova_host_macos::encode {

namespace {

// Inherits from every lambda and merges their call operators into one overload set; without the
// using-declaration, a call would be ambiguous between the bases.
template <class... F>
struct SettingNames : F... {
  using F::operator()...;
};
template <class... F>
SettingNames(F...) -> SettingNames<F...>;

}  // namespace

std::expected<BackendOutput, std::int32_t> EncoderSession::encode_inline(const BgraPicture&, const SubmitOptions&) {
  // A session that answers through its callback only: the platform's
  // "bad parameter".
  return std::unexpected(-12902);
}

// There is no catch-all lambda, so an alternative that no lambda accepts stops compilation here.
// The text can differ from the type's name, as with LongTermReferences and "EnableLTR".
std::string_view setting_name(const SessionSetting& setting) {
  return std::visit(SettingNames{
                        [](const setting::RealTime&) { return std::string_view("RealTime"); },
                        [](const setting::FrameReordering&) { return std::string_view("AllowFrameReordering"); },
                        [](const setting::MaxFrameDelay&) { return std::string_view("MaxFrameDelayCount"); },
                        [](const setting::MaxKeyFrameInterval&) { return std::string_view("MaxKeyFrameInterval"); },
                        [](const setting::Profile&) { return std::string_view("ProfileLevel"); },
                        [](const setting::ColourPrimaries&) { return std::string_view("ColorPrimaries"); },
                        [](const setting::TransferFunction&) { return std::string_view("TransferFunction"); },
                        [](const setting::YCbCrMatrix&) { return std::string_view("YCbCrMatrix"); },
                        [](const setting::LongTermReferences&) { return std::string_view("EnableLTR"); },
                        [](const setting::PowerEfficiency&) { return std::string_view("MaximizePowerEfficiency"); },
                        [](const setting::AverageBitRate&) { return std::string_view("AverageBitRate"); },
                        [](const setting::SpeedPriority&) {
                          return std::string_view("PrioritizeEncodingSpeedOverQuality");
                        },
                    },
                    setting);
}

}  // namespace kova_host_macos::encode
