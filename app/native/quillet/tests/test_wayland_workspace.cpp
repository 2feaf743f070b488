// The Wayland workspaces against a native GTK Wayland window on the session's compositor: the
// foreign-toplevel list (with sway's pid) and the accessibility bus agree on the front application.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "wayland_key_poster.h"
#include "wayland_workspace.h"

extern char ** environ;

namespace quillet {
namespace {

// gtk_app.py as a child, driven over its stdin and stdout.
class GtkApp {
public:
    explicit GtkApp(const std::string & name) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(QUILLET_TEST_DIR) + "/desktop/gtk_app.py";
        const char * argv[] = {"/usr/bin/python3", script.c_str(), "--wm-name", name.c_str(),
                               "--wm-class",       "Quillet",      nullptr};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~GtkApp() {
        if (to_) {
            fclose(to_);
        }
        if (from_) {
            fclose(from_);
        }
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string reply() {
        char line[4096];
        if (!from_ || !fgets(line, sizeof line, from_)) {
            return "";
        }
        return std::string(line);
    }
    std::string command(const std::string & line) {
        if (!to_) {
            return "";
        }
        std::fprintf(to_, "%s\n", line.c_str());
        std::fflush(to_);
        return reply();
    }

    pid_t pid = -1;

private:
    FILE * to_ = nullptr;
    FILE * from_ = nullptr;
};

template <typename F>
auto waitFor(F query) -> decltype(query()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto value = query();
        if (value || std::chrono::steady_clock::now() > deadline) {
            return value;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(WaylandWorkspace, ToplevelsAndAccessibilityAgreeOnTheFrontApplication) {
    // The headless seat has a keyboard, and windows take focus, once a virtual keyboard joins it; the
    // release reaches no window.
    wayland::VirtualKeyPoster keys;
    ASSERT_TRUE(keys.post(KeyEvent{kVirtualKeyA, false, std::nullopt, {}}));
    const std::string name = "quillet-front" + std::to_string(getpid());
    GtkApp app(name);
    ASSERT_GT(app.pid, 0);
    ASSERT_EQ(app.reply(), "ready\n");
    ASSERT_EQ(app.command("window\tw\t\"Front window\"\t320\t80").substr(0, 3), "ok ");
    ASSERT_EQ(app.command("focus\tw\t-"), "ok\n");

    wayland::AccessibleWorkspace accessible;
    wayland::ToplevelWorkspace toplevels(accessible);
    for (Workspace * workspace : {static_cast<Workspace *>(&toplevels), static_cast<Workspace *>(&accessible)}) {
        std::optional<RunningApplication> front = waitFor([&]() -> std::optional<RunningApplication> {
            std::optional<RunningApplication> f = workspace->frontmostApplication();
            if (f && f->processIdentifier == app.pid) {
                return f;
            }
            return std::nullopt;
        });
        ASSERT_TRUE(front);
        EXPECT_FALSE(front->terminated);
        EXPECT_TRUE(front->executablePath && front->executablePath->find("python3") != std::string::npos);
        bool listed = false;
        for (const RunningApplication & a : workspace->runningApplications()) {
            listed |= a.processIdentifier == app.pid;
        }
        EXPECT_TRUE(listed);
    }
    // GTK names its window and its accessible application by the program name.
    EXPECT_EQ(toplevels.frontmostApplication()->bundleIdentifier, name);
    EXPECT_EQ(accessible.frontmostApplication()->localizedName, name);
    EXPECT_TRUE(accessible.runningApplicationsWithBundleIdentifier(name).empty());
    EXPECT_EQ(toplevels.runningApplicationsWithBundleIdentifier(name).size(), 1u);
}

}  // namespace
}  // namespace quillet
