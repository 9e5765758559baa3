/*
 * Checks the clipboard module against an outside X clipboard client: each test copies through
 * cb::Clipboard and then reads with xclip_read, or takes the selection with xclip_write, as any
 * other program would. The fixture skips every test when no X display is set, and otherwise holds
 * a ClipboardLock for the test's lifetime. Two cases run in child processes: one drives GTK's main
 * loop while a worker thread copies, and the other clears the display variables to check the error
 * text of a failed open.
 */
#include "platform/clipboard/clipboard.hpp"

#include "../support/x_clipboard.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace cb = forklume_lib::platform::clipboard;
using forklume_test::xclip_read;
using forklume_test::xclip_write;
using namespace std::chrono_literals;

namespace {

class Clipboard : public ::testing::Test {
protected:
    // The lock is emplaced only after the display check, so a skipped test never constructs it; as
    // an optional member it is released with the fixture.
    void SetUp() override {
        if (!forklume_test::have_display()) GTEST_SKIP() << "DISPLAY is not set: no X server to hold a clipboard";
        lock_.emplace();
    }
    // A failing ASSERT here returns only from copy, not from the calling test, so the read that
    // follows still runs and reports the mismatch.
    static void copy(std::string text) {
        auto handle = cb::Clipboard::open();
        ASSERT_TRUE(handle.has_value()) << handle.error();
        auto placed = handle->set_text(std::move(text));
        ASSERT_TRUE(placed.has_value()) << placed.error();
    }
    std::optional<forklume_test::ClipboardLock> lock_;
};

// Every kind of text another program must get back unchanged.
TEST_F(Clipboard, AnotherProgramReadsTheTextByteForByte) {
    // The NUL case is built with an explicit length of 12 because a plain literal would end the
    // string at the NUL.
    const std::string cases[] = {
        "plain ascii",
        "",
        "windows\r\nold mac\runix\n\n",
        "caf\xc3\xa9 \xc3\x9f \xc5\x93 \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",   // Latin, Cyrillic
        "\xe4\xb8\xad\xe6\x96\x87 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",  // CJK, Hangul
        "\xd7\xa2\xd7\x91\xd7\xa8\xd7\x99\xd7\xaa \xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9",  // RTL
        "e\xcc\x81 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa \xef\xbb\xbf",  // combining, ZWJ, flag, BOM
        "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbd \xe2\x80\xa8",  // astral planes, U+10FFFF, U+FFFD, U+2028
        std::string("before\0after", 12),  // a NUL byte inside
        "\t\x01\x0b\x0c\x1b[0m\x7f",
    };
    for (const auto& text : cases) {
        copy(text);
        EXPECT_EQ(xclip_read(), text);
    }
}

TEST_F(Clipboard, MultiMegabyteText) {
    std::string text;
    const std::string pieces[] = {"line ", "\xc3\xa9\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\r\n", "\n"};
    // Appends a decimal counter and then one of five pieces chosen by i % 5 until the text reaches
    // 6 MiB. For example, i = 0 adds "0line " and i = 3 adds "3" and CR LF, so multi-byte
    // sequences and line endings land at ever-shifting offsets.
    for (std::size_t i = 0; text.size() < 6 * 1024 * 1024; ++i) {
        text += std::to_string(i);
        text += pieces[i % 5];
    }
    copy(text);
    const std::string read = xclip_read();
    // The size is asserted first so a short read stops before the whole-text compare, and
    // EXPECT_TRUE on == keeps a failure from printing megabytes.
    ASSERT_EQ(read.size(), text.size());
    EXPECT_TRUE(read == text);
    EXPECT_EQ(xclip_read(), text) << "a second paste reads the same text";
}

TEST_F(Clipboard, UsesTheClipboardSelectionNotPrimary) {
    xclip_write("primary text", "primary");
    copy("clipboard text");
    EXPECT_EQ(xclip_read("primary"), "primary text");
    EXPECT_EQ(xclip_read("clipboard"), "clipboard text");
}

TEST_F(Clipboard, ServesUntilAnotherProgramTakesTheSelection) {
    copy("first");
    copy("second");  // replacing our own text is not a take-over
    // Two copies by this process leave it the owner, so with nobody taking the selection the 50 ms
    // wait ends with false.
    EXPECT_FALSE(cb::serve_until_taken(50ms));
    EXPECT_EQ(xclip_read(), "second");

    xclip_write("theirs");
    EXPECT_TRUE(cb::serve_until_taken(60s));
    EXPECT_EQ(xclip_read(), "theirs");
    // With the selection already lost there is nothing left to serve, so even a zero timeout
    // yields true.
    EXPECT_TRUE(cb::serve_until_taken(0ms)) << "nothing left to serve";
}

// As in the program: GTK runs on the main thread, a worker copies, the main loop serves.
// Runs in a child process (GTK initialised on its main thread); answers its exit status.
int copy_with_attached_main_loop() {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    cb::attach_to_main_loop();
    // On the main thread before its loop runs: placed at once, not queued to itself.
    if (!cb::Clipboard::open()->set_text("from the main thread")) return 3;
    bool pasted_from_main = false;
    bool pasted_from_worker = false;
    std::thread worker([&] {
        pasted_from_main = xclip_read() == "from the main thread";
        pasted_from_worker = cb::Clipboard::open()->set_text("from a worker") && xclip_read() == "from a worker";
        // Quitting is queued as an idle callback on GLib's default main context, which gtk_main
        // iterates, so gtk_main_quit runs on the main thread; the unary plus turns the
        // capture-free lambda into the function pointer g_idle_add takes.
        g_idle_add(+[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
    });
    gtk_main();
    worker.join();
    return pasted_from_main && pasted_from_worker ? 0 : 1;
}

TEST_F(Clipboard, AttachedMainLoopServesCopiesFromWorkers) {
    // The threadsafe death-test style runs the statement in a freshly started copy of the test
    // binary instead of a plain fork, so GTK starts on that child's main thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(copy_with_attached_main_loop()), ::testing::ExitedWithCode(0), "");
}

TEST(ClipboardWithoutDisplay, OpenFailsSayingNoDisplayCouldBeOpened) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both display variables are removed and the X11 backend is forced, so the open fails for want
    // of DISPLAY; the child exits 0 only on failure, and the anchored pattern requires stderr to
    // hold exactly the error text.
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("GDK_BACKEND", "x11", 1);
            auto handle = cb::Clipboard::open();
            std::fprintf(stderr, "%s", handle ? "opened" : handle.error().c_str());
            std::exit(handle ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^no display could be opened \\(DISPLAY is not set\\)$");
}

}  // namespace
