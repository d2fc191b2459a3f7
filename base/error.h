// Error values with a chain of context texts, and the Result type every fallible call returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace base {

// A failure with its context texts, outermost first. `text()` is what a "{}" placeholder
// prints, `chain()` (every text joined by ": ") what a "{:#}" placeholder prints.
class Error {
 public:
  explicit Error(std::string text) { texts_.push_back(std::move(text)); }

  // The text of a failed platform call (see `platform_call_text`), keeping the code for
  // `platform_code`.
  static Error from_platform(uint32_t code, std::string_view message = {});

  // Wraps this error in an outer context text.
  Error context(std::string outer) && {
    texts_.insert(texts_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  const std::string& text() const { return texts_.front(); }
  std::string chain() const;
  // The code of the failed platform call at the root of the chain, when the error came from
  // `from_platform`; callers that must pass the code on (an HRESULT in an event) read it here.
  std::optional<uint32_t> platform_code() const { return code_; }
  // Every text, outermost first.
  const std::vector<std::string>& texts() const { return texts_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> texts_;
  std::optional<uint32_t> code_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// `return base::fail("bad thing");` from a function returning Result<T>.
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The system's message for a failed call ("Access is denied."), or "error 0x80070005" when it has
// none; the code itself stays readable through `Error::platform_code`.
std::string platform_call_text(uint32_t code, std::string_view message);

// A Win32 error code or a positive wait result as an HRESULT: 0x80070000 with the low 16 bits.
constexpr uint32_t hresult_from_win32(uint32_t code) { return 0x80070000u | (code & 0xFFFFu); }

// The text "Error: {text}" plus, when there are causes, an empty line, "Caused by:" and each
// cause on its own indented line; what the programs print when main ends with an error.
std::string report_text(const Error& error);

// Adds an outer context text to the error of a Result, keeping a value as it is.
template <typename T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return tl::unexpected<Error>(std::move(result).error().context(std::move(outer)));
  return result;
}

namespace detail {
template <typename T>
T unwrap(tl::expected<T, Error>&& result) {
  return std::move(*result);
}
inline void unwrap(tl::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace base

// Unwraps a Result or returns its error from the enclosing function. A GNU statement
// expression, which g++ and clang both accept.
#define TRY(expr)                                                                  \
  ({                                                                               \
    auto&& try_result_ = (expr);                                                   \
    if (!try_result_) return tl::unexpected<::base::Error>(std::move(try_result_).error()); \
    ::base::detail::unwrap(std::move(try_result_));                                \
  })

// As TRY, wrapping the error in an outer context text first.
#define TRY_CONTEXT(expr, outer)                                                   \
  ({                                                                               \
    auto&& try_result_ = (expr);                                                   \
    if (!try_result_)                                                              \
      return tl::unexpected<::base::Error>(std::move(try_result_).error().context(outer)); \
    ::base::detail::unwrap(std::move(try_result_));                                \
  })

// "{}" prints the outermost text, "{:#}" the whole chain.
template <>
struct fmt::formatter<base::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for base::Error");
    return it;
  }
  template <typename Context>
  auto format(const base::Error& error, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? error.chain() : error.text());
  }
};
