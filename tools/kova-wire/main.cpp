// kova-wire: decodes one encoded message of a named type from standard input
// and prints its text rendering, or with --reencode writes its encoding.
// --dump prints every field also of types whose text form is the type name
// alone (the local API); secrets stay redacted.
//
//   kova-wire <full.type.Name> [--profile preserving|strict] [--reencode | --dump] < message.bin
//
// Exit codes: 0 done, 1 the input does not decode, 2 bad usage or unknown type.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "kova_wire/message.hpp"
#include "kova_wire/registry.hpp"

void kova_wire_register_all(::kova_wire::TypeRegistry& registry);

namespace {

constexpr std::string_view kUsage =
    "usage: kova-wire <full.type.Name> [--profile preserving|strict] [--reencode | --dump] < message.bin\n";

int usage(std::string_view problem) {
  std::cerr << "kova-wire: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view type;
  kova_wire::Profile profile = kova_wire::Profile::Preserving;
  bool reencode = false;
  bool dump = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reencode") {
      reencode = true;
    } else if (arg == "--dump") {
      dump = true;
    } else if (arg == "--profile") {
      if (++i == argc) return usage("--profile needs a value");
      const std::string_view value = argv[i];
      if (value == "preserving") {
        profile = kova_wire::Profile::Preserving;
      } else if (value == "strict") {
        profile = kova_wire::Profile::Strict;
      } else {
        return usage("unknown profile " + std::string(value));
      }
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage("unknown option " + std::string(arg));
    } else if (type.empty()) {
      type = arg;
    } else {
      return usage("more than one type name");
    }
  }
  if (type.empty()) return usage("no message type given");
  if (reencode && dump) return usage("--reencode and --dump exclude each other");

  kova_wire::TypeRegistry registry;
  kova_wire_register_all(registry);
  std::unique_ptr<kova_wire::Message> message = registry.make(type);
  if (!message) return usage("unknown message type " + std::string(type));

  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (auto decoded = message->merge(input, profile); !decoded) {
    std::cerr << "kova-wire: " << type << ": " << decoded.error().text() << "\n";
    return 1;
  }
  if (reencode) {
    const std::string out = message->encode(profile);
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else if (dump) {
    std::cout << message->dump_text();
  } else {
    // An opaque type's text is its name alone, without a line end.
    const std::string text = message->to_text();
    std::cout << text;
    if (!text.empty() && !text.ends_with('\n')) std::cout << '\n';
  }
  std::cout.flush();
  return std::ferror(stdout) ? 1 : 0;
}
