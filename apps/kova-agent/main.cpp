// kova-agent: the per-login agent (capture, encoding, input) of the host.
#include "kova_agent/entry.hpp"

int main(int argc, char** argv) {
  kova_agent::prepare_process();
  return kova_agent::main(argc, argv);
}
