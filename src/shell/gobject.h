// One owner for a reference to a GLib-family object: GObjects (the web view's values,
// streams, responses) and the few reference-counted or boxed types the shell holds.
// It cannot be copied; a move empties the source; the reference is dropped with it.
#pragma once

#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace anvil::shell {

// How a type's references are taken and dropped: g_object_ref/unref unless a type
// below says otherwise.
template <class T> struct RefTraits {
  static T *ref(T *p) { return static_cast<T *>(g_object_ref(p)); }
  static void unref(T *p) { g_object_unref(p); }
};
template <> struct RefTraits<GBytes> {
  static GBytes *ref(GBytes *p) { return g_bytes_ref(p); }
  static void unref(GBytes *p) { g_bytes_unref(p); }
};
template <> struct RefTraits<SoupMessageHeaders> {
  static SoupMessageHeaders *ref(SoupMessageHeaders *p) { return soup_message_headers_ref(p); }
  static void unref(SoupMessageHeaders *p) { soup_message_headers_unref(p); }
};
template <> struct RefTraits<WebKitScriptMessageReply> {
  static WebKitScriptMessageReply *ref(WebKitScriptMessageReply *p) { return webkit_script_message_reply_ref(p); }
  static void unref(WebKitScriptMessageReply *p) { webkit_script_message_reply_unref(p); }
};
template <> struct RefTraits<WebKitUserScript> {
  static WebKitUserScript *ref(WebKitUserScript *p) { return webkit_user_script_ref(p); }
  static void unref(WebKitUserScript *p) { webkit_user_script_unref(p); }
};
template <> struct RefTraits<WebKitApplicationInfo> {
  static WebKitApplicationInfo *ref(WebKitApplicationInfo *p) { return webkit_application_info_ref(p); }
  static void unref(WebKitApplicationInfo *p) { webkit_application_info_unref(p); }
};
// Not counted: the one owner frees it.
template <> struct RefTraits<GdkEvent> {
  static void unref(GdkEvent *p) { gdk_event_free(p); }
};

template <class T> class Ref {
public:
  Ref() = default;
  // Takes over a reference the caller was given (a constructor's, a "transfer full" one).
  static Ref adopt(T *p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a reference of its own to an object someone else holds.
  static Ref share(T *p) { return adopt(p ? RefTraits<T>::ref(p) : nullptr); }

  Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref &operator=(Ref &&other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  ~Ref() { reset(); }

  T *get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to a call that takes it over ("transfer full").
  T *release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (p_)
      RefTraits<T>::unref(std::exchange(p_, nullptr));
  }

private:
  T *p_ = nullptr;
};

} // namespace anvil::shell
