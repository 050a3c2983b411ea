// The heavy headers that most of the tree includes, parsed once per build tree when
// TARDIGON_PCH is on (the builds of scripts/test). Nothing may rely on this file:
// the other builds compile without it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

// After the standard library's headers: Asio's configuration reads the library's own macros
// (aligned allocation among them), and every other source sees them before Asio too.
#include <asio.hpp>
#include <nlohmann/json.hpp>
