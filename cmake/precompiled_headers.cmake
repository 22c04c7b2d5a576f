# Precompiled headers for the heavy header-only libraries: Asio with its
# coroutine support, nlohmann-json and GoogleTest/GoogleMock take most of each
# translation unit's compile time, and a precompiled copy is parsed once per
# target instead of once per file. A target that reuses another's copy must
# build with the same flags; GCC's -Winvalid-pch, an error under TQ_WERROR,
# says when one does not.

option(TQ_PRECOMPILE_HEADERS "Precompile the third-party headers" ON)

set(TQ_CORE_PRECOMPILED_HEADERS
  <asio/any_io_executor.hpp>
  <asio/awaitable.hpp>
  <asio/co_spawn.hpp>
  <asio/detached.hpp>
  <asio/experimental/as_tuple.hpp>
  <asio/io_context.hpp>
  <asio/ip/tcp.hpp>
  <asio/read_until.hpp>
  <asio/steady_timer.hpp>
  <asio/use_awaitable.hpp>
  <asio/write.hpp>
  <nlohmann/json.hpp>
  <filesystem>
  <functional>
  <memory>
  <optional>
  <string>
  <string_view>
  <variant>
  <vector>)

set(TQ_TEST_PRECOMPILED_HEADERS
  ${TQ_CORE_PRECOMPILED_HEADERS}
  <gmock/gmock.h>
  <gtest/gtest.h>)

# Gives TARGET its own precompiled copy of HEADERS.
function(tq_precompile_headers target)
  if(TQ_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Lets TARGET use the precompiled copy that FROM made.
function(tq_reuse_precompiled_headers target from)
  if(TQ_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
