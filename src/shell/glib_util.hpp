// Small GLib helpers: an owner that unrefs a GObject and cannot be copied, and (from
// platform/main_loop) the one way to run code on the main loop from any thread.
#pragma once

#include "platform/main_loop/main_loop.hpp"

#include <glib-object.h>

#include <functional>
#include <utility>

namespace forklume_lib::shell {

// Holds one reference to a GObject and drops it when destroyed.
template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* owned) : ptr_(owned) {}  // takes over a reference
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.ptr_, nullptr));
        return *this;
    }
    ~GObjectPtr() { reset(); }
    // Adds a reference of its own to a borrowed object.
    static GObjectPtr ref(T* borrowed) {
        if (borrowed) g_object_ref(borrowed);
        return GObjectPtr(borrowed);
    }
    void reset(T* owned = nullptr) {
        if (ptr_) g_object_unref(ptr_);
        ptr_ = owned;
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

using platform::main_loop::mark_main_thread;
using platform::main_loop::on_main_thread;
using platform::main_loop::post_to_main;
using platform::main_loop::run_on_main;

}  // namespace forklume_lib::shell
