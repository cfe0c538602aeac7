/*
 * Translates key presses into 32-bit HID usages, with the usage page in the upper half and the
 * key's id in the lower. usage_for_key() tries the scan code first, because it names the physical
 * key whatever the layout, and falls back to the Qt key value. The functions keep no state, and
 * each returns 0 for a key it cannot place.
 */
#include "key_usage.hpp"

#include <utility>

#include <QtCore/qnamespace.h>

namespace kova_viewer {

namespace {

// Page 7 shifted into the upper 16 bits; the ids fit in the lower 16, so OR joins them: id 0x04
// gives 0x00070004.
constexpr std::uint32_t kKeyboardPage = 0x0007'0000;

// Linux input key code -> keyboard usage id.
constexpr std::pair<std::uint16_t, std::uint16_t> kByInputCode[] = {
    {1, 0x29},   {2, 0x1E},   {3, 0x1F},   {4, 0x20},   {5, 0x21},   {6, 0x22},   {7, 0x23},   {8, 0x24},
    {9, 0x25},   {10, 0x26},  {11, 0x27},  {12, 0x2D},  {13, 0x2E},  {14, 0x2A},  {15, 0x2B},  {16, 0x14},
    {17, 0x1A},  {18, 0x08},  {19, 0x15},  {20, 0x17},  {21, 0x1C},  {22, 0x18},  {23, 0x0C},  {24, 0x12},
    {25, 0x13},  {26, 0x2F},  {27, 0x30},  {28, 0x28},  {29, 0xE0},  {30, 0x04},  {31, 0x16},  {32, 0x07},
    {33, 0x09},  {34, 0x0A},  {35, 0x0B},  {36, 0x0D},  {37, 0x0E},  {38, 0x0F},  {39, 0x33},  {40, 0x34},
    {41, 0x35},  {42, 0xE1},  {43, 0x31},  {44, 0x1D},  {45, 0x1B},  {46, 0x06},  {47, 0x19},  {48, 0x05},
    {49, 0x11},  {50, 0x10},  {51, 0x36},  {52, 0x37},  {53, 0x38},  {54, 0xE5},  {55, 0x55},  {56, 0xE2},
    {57, 0x2C},  {58, 0x39},  {59, 0x3A},  {60, 0x3B},  {61, 0x3C},  {62, 0x3D},  {63, 0x3E},  {64, 0x3F},
    {65, 0x40},  {66, 0x41},  {67, 0x42},  {68, 0x43},  {69, 0x53},  {70, 0x47},  {71, 0x5F},  {72, 0x60},
    {73, 0x61},  {74, 0x56},  {75, 0x5C},  {76, 0x5D},  {77, 0x5E},  {78, 0x57},  {79, 0x59},  {80, 0x5A},
    {81, 0x5B},  {82, 0x62},  {83, 0x63},  {86, 0x64},  {87, 0x44},  {88, 0x45},  {96, 0x58},  {97, 0xE4},
    {98, 0x54},  {99, 0x46},  {100, 0xE6}, {102, 0x4A}, {103, 0x52}, {104, 0x4B}, {105, 0x50}, {106, 0x4F},
    {107, 0x4D}, {108, 0x51}, {109, 0x4E}, {110, 0x49}, {111, 0x4C}, {117, 0x67}, {119, 0x48}, {125, 0xE3},
    {126, 0xE7}, {127, 0x65}, {183, 0x68},
};

// Qt key values that are not letters or digits -> keyboard usage id.
constexpr std::pair<int, std::uint16_t> kByQtKey[] = {
    {Qt::Key_Escape, 0x29},     {Qt::Key_Return, 0x28},      {Qt::Key_Enter, 0x58},      {Qt::Key_Backspace, 0x2A},
    {Qt::Key_Tab, 0x2B},        {Qt::Key_Backtab, 0x2B},     {Qt::Key_Space, 0x2C},      {Qt::Key_Minus, 0x2D},
    {Qt::Key_Underscore, 0x2D}, {Qt::Key_Equal, 0x2E},       {Qt::Key_Plus, 0x2E},       {Qt::Key_BracketLeft, 0x2F},
    {Qt::Key_BraceLeft, 0x2F},  {Qt::Key_BracketRight, 0x30}, {Qt::Key_BraceRight, 0x30}, {Qt::Key_Backslash, 0x31},
    {Qt::Key_Bar, 0x31},        {Qt::Key_Semicolon, 0x33},   {Qt::Key_Colon, 0x33},      {Qt::Key_Apostrophe, 0x34},
    {Qt::Key_QuoteDbl, 0x34},   {Qt::Key_QuoteLeft, 0x35},   {Qt::Key_AsciiTilde, 0x35}, {Qt::Key_Comma, 0x36},
    {Qt::Key_Less, 0x36},       {Qt::Key_Period, 0x37},      {Qt::Key_Greater, 0x37},    {Qt::Key_Slash, 0x38},
    {Qt::Key_Question, 0x38},   {Qt::Key_CapsLock, 0x39},    {Qt::Key_Exclam, 0x1E},     {Qt::Key_At, 0x1F},
    {Qt::Key_NumberSign, 0x20}, {Qt::Key_Dollar, 0x21},      {Qt::Key_Percent, 0x22},    {Qt::Key_AsciiCircum, 0x23},
    {Qt::Key_Ampersand, 0x24},  {Qt::Key_Asterisk, 0x25},    {Qt::Key_ParenLeft, 0x26},  {Qt::Key_ParenRight, 0x27},
    {Qt::Key_Print, 0x46},      {Qt::Key_ScrollLock, 0x47},  {Qt::Key_Pause, 0x48},      {Qt::Key_Insert, 0x49},
    {Qt::Key_Home, 0x4A},       {Qt::Key_PageUp, 0x4B},      {Qt::Key_Delete, 0x4C},     {Qt::Key_End, 0x4D},
    {Qt::Key_PageDown, 0x4E},   {Qt::Key_Right, 0x4F},       {Qt::Key_Left, 0x50},       {Qt::Key_Down, 0x51},
    {Qt::Key_Up, 0x52},         {Qt::Key_NumLock, 0x53},     {Qt::Key_Menu, 0x65},       {Qt::Key_Control, 0xE0},
    {Qt::Key_Shift, 0xE1},      {Qt::Key_Alt, 0xE2},         {Qt::Key_Meta, 0xE3},       {Qt::Key_Super_L, 0xE3},
    {Qt::Key_Super_R, 0xE7},    {Qt::Key_AltGr, 0xE6},       {Qt::Key_F1, 0x3A},         {Qt::Key_F2, 0x3B},
    {Qt::Key_F3, 0x3C},         {Qt::Key_F4, 0x3D},          {Qt::Key_F5, 0x3E},         {Qt::Key_F6, 0x3F},
    {Qt::Key_F7, 0x40},         {Qt::Key_F8, 0x41},          {Qt::Key_F9, 0x42},         {Qt::Key_F10, 0x43},
    {Qt::Key_F11, 0x44},        {Qt::Key_F12, 0x45},         {Qt::Key_SysReq, 0x46},
};

}  // namespace

// X11 keycodes are Linux input codes plus 8: keycode 38 is input code 30, the A key, which gives
// 0x00070004.
std::uint32_t usage_for_x11_keycode(std::uint32_t keycode) {
  // Without this the unsigned subtraction would wrap. It also covers a scan code of 0, which sends
  // usage_for_key() to its fallback.
  if (keycode < 8) return 0;
  const std::uint32_t code = keycode - 8;
  // Codes without an entry, such as 84 and 85, end in 0.
  for (const auto& [input, usage] : kByInputCode) {
    if (input == code) return kKeyboardPage | usage;
  }
  return 0;
}

// Works from the character, so a shifted symbol maps to the key that carries it on a US layout:
// `!` and `1` both give 0x1E. Left and right modifiers cannot be told apart here, so Control
// always becomes the left one, 0xE0.
std::uint32_t usage_for_qt_key(int key) {
  // Letters run in the same order in both numberings: C is two past A, so 0x04 + 2 = 0x06.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return kKeyboardPage | (0x04 + (key - Qt::Key_A));
  // HID places 0 after 9, not before 1: 9 gives 0x1E + 8 = 0x26 and 0 follows with 0x27, hence its
  // own case below.
  if (key >= Qt::Key_1 && key <= Qt::Key_9) return kKeyboardPage | (0x1E + (key - Qt::Key_1));
  if (key == Qt::Key_0) return kKeyboardPage | 0x27;
  for (const auto& [qt, usage] : kByQtKey) {
    if (qt == key) return kKeyboardPage | usage;
  }
  return 0;
}

// The order matters on other layouts. On a French keyboard the key in the US Q position types A:
// its keycode 24 gives 0x14, while Qt's Key_A would give 0x04, and the position wins.
std::uint32_t usage_for_key(int qt_key, std::uint32_t native_scan_code) {
  if (const std::uint32_t by_code = usage_for_x11_keycode(native_scan_code); by_code != 0) return by_code;
  return usage_for_qt_key(qt_key);
}

}  // namespace kova_viewer
