// Small GLib helpers: an owner that unrefs a GObject (or a boxed type) and cannot be copied, and (from
// platform/main_loop) the one way to run code on the main loop from any thread.
#pragma once

#include "platform/main_loop/main_loop.hpp"

#include <glib-object.h>

#include <functional>
#include <utility>

namespace forklume_lib::shell {

inline void object_ref(gpointer object) { g_object_ref(object); }
inline void object_unref(gpointer object) { g_object_unref(object); }

// Holds one reference to a reference-counted GLib object (a GObject by default, or a boxed
// type with its own ref and unref) and drops it when destroyed; it cannot be copied.
template <class T, auto Ref = object_ref, auto Unref = object_unref>
class GOwner {
public:
    GOwner() = default;
    explicit GOwner(T* owned) : ptr_(owned) {}  // takes over a reference
    GOwner(const GOwner&) = delete;
    GOwner& operator=(const GOwner&) = delete;
    GOwner(GOwner&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GOwner& operator=(GOwner&& other) noexcept {
        if (this != &other) reset(std::exchange(other.ptr_, nullptr));
        return *this;
    }
    ~GOwner() { reset(); }
    // Adds a reference of its own to a borrowed object.
    static GOwner ref(T* borrowed) {
        if (borrowed) Ref(borrowed);
        return GOwner(borrowed);
    }
    void reset(T* owned = nullptr) {
        if (ptr_) Unref(ptr_);
        ptr_ = owned;
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

template <class T>
using GObjectPtr = GOwner<T>;

using platform::main_loop::mark_main_thread;
using platform::main_loop::run_on_main;

}  // namespace forklume_lib::shell
