/*
 * Runs helper programs for the desktop tests and talks to them over pipes. A child gets a pipe on
 * its stdin and one on its stdout, and the GTK client is driven through them by tab-separated
 * request lines, each answered by one reply line. The private X server instead writes the display
 * number it picked to an inherited descriptor, and the tests hand that number to clients through
 * DISPLAY. Destructors end and reap the processes, so declare a server before the clients that use
 * it: locals are destroyed in reverse order.
 */
#pragma once

// Real client windows and private X servers for the backend's desktop tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../scoped_env.h"

// POSIX leaves the declaration of this variable to the program.
extern char ** environ;

namespace desktop {

// A child process with pipes on its stdin and stdout.
class Child {
public:
    // env: extra NAME=VALUE entries that replace the inherited ones.
    Child(const std::vector<std::string> & argv, const std::vector<std::string> & env = {}) {
        // Named from the child's side: it reads in[0] and writes out[1], while the parent keeps
        // in[1] and out[0].
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep the parent's ends: with its own copy of in[1] open it would
        // never see end of file after closeStdin().
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> envs;
        for (char ** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const auto & x : env) {
                // The names are compared with their '=' included, so "DISPLAY=:7" replaces
                // "DISPLAY=:0" but leaves a longer name such as "DISPLAY_X=1" alone.
                if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) {
                    replaced = true;
                }
            }
            if (!replaced) {
                envs.push_back(entry);
            }
        }
        for (const auto & x : env) {
            if (x.back() != '=') {
                envs.push_back(x);  // "NAME=" removes NAME
            }
        }
        // These arrays only point into argv and envs, so neither may change before the spawn; both
        // end with a null pointer, as exec requires.
        std::vector<char *> args, envp;
        for (const auto & a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        for (const auto & e : envs) {
            envp.push_back(const_cast<char *>(e.c_str()));
        }
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up the child's ends. While it held out[1], readLine() would never meet
        // the end of output after the child exits.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Waits without a limit after SIGTERM, so the program run here has to end on that signal. A
    // process already collected by wait() has pid_ at -1 and is not signalled.
    ~Child() {
        closeStdin();
        if (stdout_ >= 0) {
            close(stdout_);
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child & operator=(const Child &) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void write(const std::string & s) {
        if (stdin_ >= 0 && ::write(stdin_, s.data(), s.size()) < 0) {
            closeStdin();
        }
    }
    // May be called repeatedly: the -1 marks the pipe as closed, and write() then drops its text.
    void closeStdin() {
        if (stdin_ >= 0) {
            close(stdin_);
        }
        stdin_ = -1;
    }

    // The next line of output, or absent after `timeout` or at its end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // Fixed once on entry, so output that trickles in without a newline can't extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                // Text past the newline stays for the next call: "ok\nclo" returns "ok" and keeps
                // "clo".
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stdout_ < 0) {
                return std::nullopt;
            }
            pollfd p{stdout_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides.
            if (poll(&p, 1, int(left.count())) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(stdout_, buf, sizeof buf);
            // At the end of output an unfinished last line stays in buffer_ and is not returned.
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(buf, size_t(n));
        }
    }

    // Waits for the process to end; its status, or absent after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        // waitpid() has no timeout of its own, so it is polled every 10 ms.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the number may be given to another process, so the destructor must
                // not signal it.
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

// The GTK test client (gtk_client.py): one application whose windows the tests open and draw.
class GtkApp {
public:
    GtkApp(const std::string & resName, const std::string & resClass, const std::string & appId = "",
           const std::vector<std::string> & env = {})
            : child_(argv(resName, resClass, appId), env) {}

    // Opens a window and returns its X id (0 on failure).
    unsigned long open(const std::string & key, const std::string & title, int w, int h) {
        // The expected reply is "opened", the key and a decimal id. Extraction splits at
        // whitespace, so a key must contain none.
        auto reply = call("open\t" + key + "\t" + title + "\t" + std::to_string(w) + "\t" + std::to_string(h));
        std::istringstream in(reply);
        std::string word, k;
        unsigned long id = 0;
        in >> word >> k >> id;
        return word == "opened" ? id : 0;
    }
    bool fill(const std::string & key, int r, int g, int b) {
        return call("fill\t" + key + "\t" + std::to_string(r) + "\t" + std::to_string(g) + "\t" + std::to_string(b)) ==
               "ok";
    }
    bool raise(const std::string & key) { return call("raise\t" + key) == "ok"; }
    bool iconify(const std::string & key) { return call("iconify\t" + key) == "ok"; }
    bool close(const std::string & key) { return call("close\t" + key) == "closed " + key; }

    // Requests and replies pair up purely by order. The fallback text equals no expected reply, so
    // silence for 20 seconds turns into false or 0 in the callers.
    std::string call(const std::string & line) {
        child_.write(line + "\n");
        return child_.readLine().value_or("<no answer>");
    }
    pid_t pid() const { return child_.pid(); }

private:
    static std::vector<std::string> argv(const std::string & n, const std::string & c, const std::string & id) {
        std::vector<std::string> a{HOLVARN_PYTHON, GTK_CLIENT, "--res-name", n, "--res-class", c};
        if (!id.empty()) {
            a.insert(a.end(), {"--app-id", id});
        }
        return a;
    }
    Child child_;
};

// An X server of the test's own (no window manager), for what the shared session must not suffer.
class PrivateX {
public:
    // extra: more server arguments, e.g. {"-extension", "MIT-SHM"}.
    explicit PrivateX(const std::vector<std::string> & extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        std::string fd = std::to_string(fds[1]);
        // The server picks a free display itself, so parallel runs don't collide. The descriptor
        // is passed by number and has to stay open across exec.
        std::vector<std::string> argv{"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char *> args;
        for (auto & a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's write end closed, a server that dies early gives end of file below
        // instead of a full wait.
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        // Reads up to the newline, waiting at most 15 seconds for each byte: "7\n" becomes ":7".
        // On failure display() stays empty, which callers check.
        while (pid_ > 0 && poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        }
    }
    ~PrivateX() { stop(); }
    // Returns only once the server is gone. A second call, such as the destructor's after a test's
    // own, does nothing.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    const std::string & display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

using holvarn::ScopedEnv;

}  // namespace desktop
