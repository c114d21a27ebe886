// Owning pointers for what GLib hands over: a GObject reference (dropped with g_object_unref), a
// GError (g_error_free) and a text the caller must g_free. A null pointer owns nothing, so a
// call that failed and gave no object needs no special case.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace desktop {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// One reference to a GObject of type T.
template <typename T>
using Held = std::unique_ptr<T, Unref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};
// A NUL-terminated text that GLib allocated.
using Text = std::unique_ptr<char, GFreeText>;

}  // namespace desktop
