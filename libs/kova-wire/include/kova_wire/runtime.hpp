// Everything generated code includes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_wire/message.hpp"
#include "kova_wire/value.hpp"
#include "kova_wire/wire.hpp"
