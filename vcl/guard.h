// The exception guard: no exception may unwind through Qt's event loop, so
// every event handler runs inside Guarded, which reports what escapes it in
// the application's error box and lets the program carry on.
#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <exception>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vcl/error_box.h"

namespace vcl {

inline constexpr const char* kUnknownErrorText = "Unknown error";

namespace detail {
// Shows the error box for an escaped exception (`what` null: not a
// std::exception). Should even that fail, the text goes to stderr.
void ReportEscapedException(const char* what) noexcept;
}  // namespace detail

// Runs fn(). A std::exception escaping it becomes ShowErrorBox(what()), any
// other exception ShowErrorBox(kUnknownErrorText); either way Guarded then
// returns normally.
template <class Fn>
void Guarded(Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& error) {
    detail::ReportEscapedException(error.what());
  } catch (...) {
    detail::ReportEscapedException(nullptr);
  }
}

namespace detail {

template <class Signal>
struct SignalArguments;
template <class R, class C, class... A>
struct SignalArguments<R (C::*)(A...)> {
  using type = std::tuple<A...>;
};
template <class R, class C, class... A>
struct SignalArguments<R (C::*)(A...) const> {
  using type = std::tuple<A...>;
};

// Whether fn can be called with the first sizeof...(I) elements of Tuple.
template <class Fn, class Tuple, std::size_t... I>
constexpr bool AcceptsFirst(std::index_sequence<I...>) {
  return std::is_invocable_v<Fn&, std::tuple_element_t<I, Tuple>...>;
}

// Like a plain Qt connection, a handler may take fewer arguments than the
// signal carries: it gets the longest leading run of them it accepts.
template <class Fn, class Tuple, std::size_t N = std::tuple_size_v<Tuple>>
constexpr std::size_t AcceptedCount() {
  if constexpr (AcceptsFirst<Fn, Tuple>(std::make_index_sequence<N>{})) {
    return N;
  } else {
    static_assert(N > 0, "the handler cannot be called with the signal's arguments");
    if constexpr (N > 0) return AcceptedCount<Fn, Tuple, N - 1>();
    return 0;
  }
}

template <class Fn, class... Args>
struct GuardedSlot {
  Fn fn;
  void operator()(Args... args) {
    Guarded([&] { std::invoke(fn, std::forward<Args>(args)...); });
  }
};

template <class Fn, class Tuple, class Indices>
struct MakeGuardedSlot;
template <class Fn, class Tuple, std::size_t... I>
struct MakeGuardedSlot<Fn, Tuple, std::index_sequence<I...>> {
  using type = GuardedSlot<Fn, std::tuple_element_t<I, Tuple>...>;
};

}  // namespace detail

// QObject::connect(sender, signal, context, fn) with fn run through Guarded.
// fn receives the signal's arguments (or a leading part of them). The
// connection ends when sender or context (which must not be null) is
// destroyed.
template <class Sender, class Signal, class Fn>
QMetaObject::Connection Connect(Sender* sender, Signal signal, QObject* context, Fn fn) {
  using Arguments = typename detail::SignalArguments<Signal>::type;
  using Slot = typename detail::MakeGuardedSlot<
      Fn, Arguments, std::make_index_sequence<detail::AcceptedCount<Fn, Arguments>()>>::type;
  return QObject::connect(sender, signal, context, Slot{std::move(fn)});
}

}  // namespace vcl
