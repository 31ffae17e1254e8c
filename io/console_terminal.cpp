// Raw mode and its undoing. The modes that were in force are saved when raw mode starts;
// `raw_mode` says that they still have to be put back, and whoever clears it first (leaving
// raw mode, the exit handler, a termination signal) restores them. The restoration uses only
// tcsetattr and write, so a signal handler may run it. A termination signal is passed on to
// its previous disposition once the terminal is restored, so the program still ends the way
// it would have. Window size changes wake a waiting reader through a pipe that the SIGWINCH
// handler writes to; any thread may take the signal.

#include "io/console_terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// Used when the terminal reports no size (a fresh pseudo-terminal says 0 by 0).
constexpr int FALLBACK_WIDTH = 80;
constexpr int FALLBACK_HEIGHT = 24;

// Default colours, line wrapping back on, a visible cursor.
constexpr char RESTORE_OUTPUT[] = "\x1b[0m\x1b[?7h\x1b[?25h";

constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int SIGNAL_COUNT = sizeof TERMINATION_SIGNALS / sizeof TERMINATION_SIGNALS[0];

termios saved_input{};
termios saved_output{};
bool output_saved = false;
std::atomic<bool> raw_mode{false};

struct sigaction previous_termination[SIGNAL_COUNT];
bool termination_installed[SIGNAL_COUNT];
struct sigaction previous_resize;
bool resize_installed = false;
bool exit_handler_installed = false;
int wake_pipe[2] = {-1, -1};

void write_all(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= size_t(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            if (poll(&ready, 1, 100) <= 0) return;
        } else {
            return;
        }
    }
}

void on_termination(int signal_number) {
    int saved_errno = errno;
    terminal_restore_now();
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        if (TERMINATION_SIGNALS[i] == signal_number && termination_installed[i]) {
            sigaction(signal_number, &previous_termination[i], nullptr);
        }
    }
    // Blocked while this handler runs; delivered to the previous disposition on return.
    raise(signal_number);
    errno = saved_errno;
}

void on_resize(int) {
    int saved_errno = errno;
    if (wake_pipe[1] >= 0) {
        ssize_t ignored = write(wake_pipe[1], "w", 1);
        (void)ignored;
    }
    errno = saved_errno;
}

void restore_at_exit() { terminal_restore_now(); }

bool install(int signal_number, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signal_number, nullptr, previous) != 0) return false;
    if (previous->sa_handler == SIG_IGN) return false;  // an ignored signal stays ignored
    return sigaction(signal_number, &action, nullptr) == 0;
}

void install_handlers() {
    if (!exit_handler_installed) exit_handler_installed = std::atexit(restore_at_exit) == 0;
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        termination_installed[i] = install(TERMINATION_SIGNALS[i], on_termination,
                                           &previous_termination[i]);
    }
    resize_installed = install(SIGWINCH, on_resize, &previous_resize);
}

void remove_handlers() {
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        if (termination_installed[i]) {
            sigaction(TERMINATION_SIGNALS[i], &previous_termination[i], nullptr);
            termination_installed[i] = false;
        }
    }
    if (resize_installed) {
        sigaction(SIGWINCH, &previous_resize, nullptr);
        resize_installed = false;
    }
}

// Whether standard input and output are the same terminal, so that one set of modes serves
// both.
bool same_terminal() {
    struct stat in {}, out {};
    if (fstat(STDIN_FILENO, &in) != 0 || fstat(STDOUT_FILENO, &out) != 0) return false;
    return in.st_rdev == out.st_rdev && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

void drain_wake_pipe() {
    char buffer[64];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

bool terminal_is_present() {
    static const bool present = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    return present;
}

bool terminal_get_size(int* width, int* height) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 &&
        ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) {
        return false;
    }
    *width = size.ws_col ? size.ws_col : FALLBACK_WIDTH;
    *height = size.ws_row ? size.ws_row : FALLBACK_HEIGHT;
    return true;
}

bool terminal_enter_raw() {
    if (raw_mode.load()) return true;
    termios input{};
    if (tcgetattr(STDIN_FILENO, &input) != 0) return false;
    termios output{};
    bool shared = same_terminal();
    bool has_output = !shared && tcgetattr(STDOUT_FILENO, &output) == 0;

    saved_input = input;
    saved_output = output;
    output_saved = has_output;
    install_handlers();
    raw_mode.store(true);

    termios raw = input;
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (shared) raw.c_oflag &= ~tcflag_t(OPOST);
    bool ok = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    if (ok && has_output) {
        termios raw_output = output;
        raw_output.c_oflag &= ~tcflag_t(OPOST);
        ok = tcsetattr(STDOUT_FILENO, TCSANOW, &raw_output) == 0;
    }
    if (!ok) {
        terminal_leave_raw();
        return false;
    }
    drain_wake_pipe();
    return true;
}

void terminal_leave_raw() {
    terminal_restore_now();
    remove_handlers();
}

void terminal_restore_now() {
    if (!raw_mode.exchange(false)) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_input);
    if (output_saved) tcsetattr(STDOUT_FILENO, TCSANOW, &saved_output);
    write_all(STDOUT_FILENO, RESTORE_OUTPUT, sizeof RESTORE_OUTPUT - 1);
}

void terminal_send(const std::string& bytes) {
    write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

bool terminal_wait(int timeout_ms) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int ready = poll(fds, wake_pipe[0] >= 0 ? 2 : 1, timeout_ms);
    if (ready <= 0) return false;
    if (wake_pipe[0] >= 0 && (fds[1].revents & POLLIN)) drain_wake_pipe();
    if (fds[0].revents & POLLIN) return true;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // A terminal that hung up stays "ready" with nothing to read: wait in small steps
        // instead of spinning.
        int step = timeout_ms < 0 || timeout_ms > 10 ? 10 : timeout_ms;
        timespec pause{0, long(step) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return false;
}

size_t terminal_read(std::string* input) {
    char buffer[256];
    ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) return 0;
    input->append(buffer, size_t(count));
    return size_t(count);
}
