// Runs one Windows program under Wine against a fresh pseudo-terminal that
// the program knows as a COM port, with the rig's preload shim giving the
// terminal modem lines. `wine_harness --help` tells the options.
//
// Layout inside the prefix DIR (the rig's own; Wine ignores it):
//   DIR/varnport-rig/booted           the prefix has been initialised
//   DIR/varnport-rig/lock             held by the run that uses the prefix
//   DIR/varnport-rig/ports/comN       symlink to the pty slave of the run on COMN;
//                                     the registry maps COMN to this path, once
//   DIR/varnport-rig/runs/COMN-*      the shim's state of one run, removed after it
//   DIR/varnport-rig/runs/COMN-*/test.log
//                                     a log the program wrote, copied to stdout
//                                     once it has ended
//   DIR/varnport-rig/runs/COMN-*/hangup
//                                     made by the program: the harness closes its
//                                     ends of the pty, as an unplugged device does
//
// One run at a time uses a prefix, and each Wine command of a run starts a
// Wine session of its own: the harness waits for the previous session's
// wineserver to end before it starts the next command. A wineserver exits
// as soon as its last process has gone, and a process that starts while it
// is exiting can wait for it forever; runs that shared a session, or
// commands that followed each other at once, hung in that gap.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int exit_usage = 2;
constexpr int exit_timed_out = 124;
constexpr int exit_rig_failure = 125;

// How long what is left of a finished command's process group may take to
// end by itself (Wine's session start-up can still be running in it), and
// how long a killed group may take to go.
constexpr auto grace_bound = std::chrono::seconds(10);
constexpr auto reap_bound = std::chrono::seconds(10);
// How soon a hang-up request is noticed.
constexpr long long hangup_check_ms = 10;

const char usage_text[] =
    "usage: wine_harness --prefix DIR --port COMn [options] -- program.exe [args...]\n"
    "Runs program.exe under Wine with COMn connected to a new pseudo-terminal whose\n"
    "other end echoes every byte back, and exits with the program's exit code.\n"
    "  --prefix DIR            Wine prefix, created and initialised when needed\n"
    "  --port COMn             COM name the program opens (COM1..COM256)\n"
    "  --shim PATH             preload shim (default: libvarnport_ptyshim.so beside\n"
    "                          this program)\n"
    "  --timeout SECONDS       bound on the program's run, and on waiting for\n"
    "                          another run in the prefix (default 120)\n"
    "  --boot-timeout SECONDS  bound on initialising the prefix, on each registry\n"
    "                          change and on each Wine session's end (default 300)\n"
    "  --silent                read and drop what the program writes, echo nothing\n"
    "  --dll-path DIR          directory searched for DLLs (WINEPATH), repeatable\n"
    "  --wine PATH             Wine loader (default /usr/lib/wine/wine64)\n"
    "Wine runs with WINEPREFIX=DIR, WINEDEBUG=-all,err+module unless WINEDEBUG is\n"
    "set, WINEDLLOVERRIDES=mscoree,mshtml= before the caller's, no DISPLAY, and\n"
    "LD_PRELOAD=the shim, which gets VARNPORT_PTYSHIM_DIR and VARNPORT_PTYSHIM_PTY.\n"
    "The program gets VARNPORT_RIG_PORT (COMn) and VARNPORT_RIG_DIR (the shim's\n"
    "state directory as a Z:\\ path). Exit status 124: a time-out expired;\n"
    "125: the rig or Wine failed; 2: bad usage; 128+N: ended by signal N.\n"
    "A file named hangup made in that directory hangs the terminal up: the harness\n"
    "closes its ends of it, and the port stays gone for the rest of the run. A file\n"
    "named test.log left there is copied to stdout once the program has ended.\n";

struct RigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A signal that stops the harness early (SIGTERM, SIGINT, SIGHUP, SIGQUIT).
struct StopRequested {
    int signo;
};

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Options {
    fs::path prefix;
    std::string port;
    fs::path shim;
    fs::path wine = "/usr/lib/wine/wine64";
    int timeout_seconds = 120;
    int boot_timeout_seconds = 300;
    bool silent = false;
    std::vector<fs::path> dll_paths;
    std::vector<std::string> command;
};

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "wine_harness: %s\n%s", message.c_str(), usage_text);
    std::exit(exit_usage);
}

int parse_seconds(const std::string &option, const char *text)
{
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value > INT_MAX / 1000)
        usage_error(option + " needs a positive number of seconds");
    return static_cast<int>(value);
}

// COM1..COM256, in upper case.
std::string parse_port(const char *text)
{
    std::string port(text);
    std::transform(port.begin(), port.end(), port.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (port.size() < 4 || port.size() > 6 || port.compare(0, 3, "COM") != 0 || port[3] == '0'
        || !std::all_of(port.begin() + 3, port.end(), [](char c) { return c >= '0' && c <= '9'; })
        || std::stoi(port.substr(3)) > 256)
        usage_error(std::string("not a COM name: ") + text);
    return port;
}

Options parse_options(int argc, char **argv)
{
    Options options;
    int i = 1;
    auto value = [&](const std::string &option) -> const char * {
        if (i + 1 >= argc)
            usage_error(option + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (option == "--prefix") {
            options.prefix = value(option);
        } else if (option == "--port") {
            options.port = parse_port(value(option));
        } else if (option == "--shim") {
            options.shim = value(option);
        } else if (option == "--timeout") {
            options.timeout_seconds = parse_seconds(option, value(option));
        } else if (option == "--boot-timeout") {
            options.boot_timeout_seconds = parse_seconds(option, value(option));
        } else if (option == "--silent") {
            options.silent = true;
        } else if (option == "--dll-path") {
            options.dll_paths.emplace_back(value(option));
        } else if (option == "--wine") {
            options.wine = value(option);
        } else {
            usage_error("unknown option " + option);
        }
    }
    options.command.assign(argv + i, argv + argc);
    if (options.prefix.empty() || options.port.empty() || options.command.empty())
        usage_error("--prefix, --port and a program are needed");
    if (options.shim.empty())
        options.shim = fs::read_symlink("/proc/self/exe").parent_path() / "libvarnport_ptyshim.so";
    return options;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The path through Wine's Z: drive, which maps /.
std::string windows_path(const fs::path &path)
{
    std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// Points link at target in one step, so that no one sees it missing.
void replace_symlink(const fs::path &target, const fs::path &link)
{
    fs::path temporary = link;
    temporary += ".new." + std::to_string(getpid());
    fs::remove(temporary);
    fs::create_symlink(target, temporary);
    fs::rename(temporary, link);
}

class Environment {
public:
    Environment()
    {
        for (char **entry = environ; *entry; ++entry)
            entries_.emplace_back(*entry);
    }
    void set(const std::string &name, const std::string &value)
    {
        unset(name);
        entries_.push_back(name + "=" + value);
    }
    void unset(const std::string &name)
    {
        std::string key = name + "=";
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [&](const std::string &entry) { return entry.rfind(key, 0) == 0; }),
                       entries_.end());
    }
    std::vector<char *> pointers() const
    {
        std::vector<char *> result;
        for (const std::string &entry : entries_)
            result.push_back(const_cast<char *>(entry.c_str()));
        result.push_back(nullptr);
        return result;
    }

private:
    std::vector<std::string> entries_;
};

// The stop signals and SIGCHLD are blocked and read from signalfds, so that
// a child's end or a stop never interrupts the harness halfway.
class Signals {
public:
    Signals()
    {
        sigemptyset(&stop_);
        for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            sigaddset(&stop_, signo);
        sigemptyset(&child_);
        sigaddset(&child_, SIGCHLD);
        block(stop_);
        block(child_);
        stop_fd_.reset(signalfd(-1, &stop_, SFD_CLOEXEC | SFD_NONBLOCK));
        child_fd_.reset(signalfd(-1, &child_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (stop_fd_.get() < 0 || child_fd_.get() < 0)
            throw RigError(errno_text("signalfd"));
    }
    int stop_fd() const { return stop_fd_.get(); }
    int child_fd() const { return child_fd_.get(); }
    int take(int fd) const
    {
        signalfd_siginfo info = {};
        return read(fd, &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
    }
    // While the harness only waits for a lock, it has no child and nothing
    // to clean up: a stop signal may end it at once.
    void let_stop_end_harness(bool allowed) const
    {
        sigprocmask(allowed ? SIG_UNBLOCK : SIG_BLOCK, &stop_, nullptr);
    }

private:
    static void block(const sigset_t &set) { sigprocmask(SIG_BLOCK, &set, nullptr); }

    sigset_t stop_, child_;
    Fd stop_fd_, child_fd_;
};

// An exclusive flock, waited for at most `seconds` (SIGALRM breaks the wait).
class FileLock {
public:
    FileLock(const fs::path &path, int seconds, const Signals &signals, const std::string &bound_name)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_.get() < 0)
            throw RigError(errno_text("cannot open " + path.string()));
        struct sigaction on_alarm = {};
        on_alarm.sa_handler = [](int) {};
        sigaction(SIGALRM, &on_alarm, nullptr);
        signals.let_stop_end_harness(true);
        alarm(static_cast<unsigned>(seconds));
        int result = flock(fd_.get(), LOCK_EX);
        int error = errno;
        alarm(0);
        signals.let_stop_end_harness(false);
        if (result != 0 && error == EINTR)
            throw RigError("another run held " + path.string() + " for more than " + std::to_string(seconds)
                           + " s (" + bound_name + ")");
        if (result != 0)
            throw RigError("cannot lock " + path.string() + ": " + std::strerror(error));
    }

private:
    Fd fd_;
};

// Copies what a child writes to one of the harness's own outputs. The Wine
// services that a run starts keep its stderr open after it ends; the child
// gets a pipe, which the harness drops when the child ends, so whoever reads
// the harness's outputs sees them end with the harness and not with Wine's
// services.
struct Relay {
    Fd from;
    int to;

    // Copies one read's worth; false once nothing more is there for now.
    bool pump()
    {
        char buffer[4096];
        ssize_t length = read(from.get(), buffer, sizeof buffer);
        if (length == 0)
            from.reset();
        if (length <= 0)
            return false;
        for (ssize_t done = 0; done < length;) {
            ssize_t written = write(to, buffer + done, static_cast<size_t>(length - done));
            if (written < 0 && errno != EINTR)
                break;
            done += std::max<ssize_t>(written, 0);
        }
        return true;
    }
};

// The run's pseudo-terminal. The harness keeps the master, echoing what the
// program writes (unless silent) without ever blocking on a program that does
// not read.
class PtyPair {
public:
    PtyPair()
    {
        master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (master_.get() < 0 || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0)
            throw RigError(errno_text("cannot open a pseudo-terminal"));
        slave_path_ = ptsname(master_.get());
        // Held open for the whole run, so that the master never reads an end
        // while the program has the port closed.
        slave_.reset(open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave_.get() < 0)
            throw RigError(errno_text("cannot open " + slave_path_));
        // Raw both ways: no echo by the line discipline and no translation,
        // so the echo is byte-exact until Wine sets modes of its own.
        for (int fd : {master_.get(), slave_.get()}) {
            termios modes = {};
            if (tcgetattr(fd, &modes) != 0)
                throw RigError(errno_text("tcgetattr on the pseudo-terminal"));
            cfmakeraw(&modes);
            if (tcsetattr(fd, TCSANOW, &modes) != 0)
                throw RigError(errno_text("tcsetattr on the pseudo-terminal"));
        }
    }

    const std::string &slave_path() const { return slave_path_; }
    int master() const { return master_.get(); }
    bool hung_up() const { return master_.get() < 0; }

    // The program's descriptors then read the end of a device that went away.
    void hang_up()
    {
        master_.reset();
        slave_.reset();
        echo_.clear();
        sent_ = 0;
    }

    short wanted_events(bool silent) const
    {
        if (silent)
            return POLLIN;
        short events = unsent() == 0 ? 0 : POLLOUT;
        if (unsent() < max_unsent)
            events |= POLLIN;
        return events;
    }

    void on_events(short revents, bool silent)
    {
        if (revents & POLLIN) {
            char buffer[4096];
            ssize_t length = read(master_.get(), buffer, sizeof buffer);
            if (length > 0 && !silent)
                echo_.insert(echo_.end(), buffer, buffer + length);
        }
        if (unsent() > 0) {
            ssize_t written = write(master_.get(), echo_.data() + sent_, unsent());
            if (written > 0)
                sent_ += static_cast<size_t>(written);
        }
        if (sent_ == echo_.size()) {
            echo_.clear();
            sent_ = 0;
        } else if (sent_ > max_unsent / 4) {
            echo_.erase(echo_.begin(), echo_.begin() + static_cast<std::ptrdiff_t>(sent_));
            sent_ = 0;
        }
    }

private:
    size_t unsent() const { return echo_.size() - sent_; }

    // The echo that the program has not read yet is held up to this much;
    // only beyond it do the program's writes wait.
    static constexpr size_t max_unsent = 16 << 20;
    Fd master_, slave_;
    std::string slave_path_;
    std::vector<char> echo_;
    size_t sent_ = 0;
};

// A process of its own that outlives the harness: the harness tells it each
// process group it starts and each one it has reaped, and when the harness
// is gone however it ended (a SIGKILL from a test driver's time-out, say),
// it kills the groups still there.
class Watchdog {
public:
    Watchdog()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw RigError(errno_text("pipe"));
        Fd read_end(ends[0]);
        write_end_.reset(ends[1]);
        pid_t watchdog = fork();
        if (watchdog < 0)
            throw RigError(errno_text("fork"));
        if (watchdog == 0) {
            write_end_.reset();
            watch(read_end.get());
        }
    }

    // Safe in a forked child: one write of less than PIPE_BUF.
    void tell(char what, pid_t group) const
    {
        char line[32];
        int length = std::snprintf(line, sizeof line, "%c%d\n", what, static_cast<int>(group));
        ssize_t ignored = write(write_end_.get(), line, static_cast<size_t>(length));
        (void)ignored;
    }

private:
    [[noreturn]] static void watch(int harness)
    {
        // Out of the harness's process group and off its outputs, so that
        // neither a terminal's signals nor a reader waiting for the outputs
        // to close is held up by it.
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(null, fd);
        std::vector<pid_t> groups;
        std::string pending;
        char buffer[512];
        ssize_t length;
        while ((length = read(harness, buffer, sizeof buffer)) != 0) {
            if (length < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            pending.append(buffer, static_cast<size_t>(length));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                pid_t group = std::atoi(pending.c_str() + 1);
                if (pending[0] == '+')
                    groups.push_back(group);
                else
                    groups.erase(std::remove(groups.begin(), groups.end(), group), groups.end());
                pending.erase(0, end + 1);
            }
        }
        for (pid_t group : groups)
            kill(-group, SIGKILL);
        _exit(0);
    }

    Fd write_end_;
};

enum class Ending { exited, timed_out };

struct Result {
    Ending ending;
    int status;  // the wait status, when exited
};

// One command in a process group of its own. The destructor leaves nothing
// of the group: after a normal end it first lets the rest of the group end
// by itself, within grace_bound; then it kills what is left and reaps it.
class GroupProcess {
public:
    GroupProcess(const std::vector<std::string> &arguments, const Environment &environment,
                 const Signals &signals, const Watchdog &watchdog, bool keep_stdout)
        : signals_(signals), watchdog_(watchdog)
    {
        int out[2], err[2], exec_error[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(exec_error, O_CLOEXEC) != 0)
            throw RigError(errno_text("pipe"));
        Fd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
        Fd error_read(exec_error[0]), error_write(exec_error[1]);

        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp = environment.pointers();

        pid_ = fork();
        if (pid_ < 0)
            throw RigError(errno_text("fork"));
        if (pid_ == 0)
            exec_child(argv, envp, watchdog, keep_stdout ? out_write.get() : -1, err_write.get(), error_write.get());
        group_ = pid_;
        setpgid(pid_, pid_);
        error_write.reset();
        int child_errno = 0;
        ssize_t length;
        while ((length = read(error_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR)
            ;
        if (length == sizeof child_errno) {
            abandon();
            errno = child_errno;
            throw RigError(errno_text("cannot run " + arguments.front()));
        }
        pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        if (pidfd_.get() < 0) {
            int error = errno;
            abandon();
            errno = error;
            throw RigError(errno_text("pidfd_open"));
        }
        for (Fd *read_end : {&out_read, &err_read})
            fcntl(read_end->get(), F_SETFL, O_NONBLOCK);
        relays_.push_back({std::move(out_read), STDOUT_FILENO});
        relays_.push_back({std::move(err_read), STDERR_FILENO});
    }

    GroupProcess(const GroupProcess &) = delete;
    GroupProcess &operator=(const GroupProcess &) = delete;

    ~GroupProcess()
    {
        if (exited_ && !reap_group(Clock::now() + grace_bound))
            std::fprintf(stderr, "wine_harness: processes that the command left did not end within %lld s; killed\n",
                         static_cast<long long>(grace_bound.count()));
        kill(-group_, SIGKILL);
        if (reap_group(Clock::now() + reap_bound))
            watchdog_.tell('-', group_);
        else
            std::fprintf(stderr, "wine_harness: processes of group %d still there %lld s after SIGKILL\n",
                         static_cast<int>(group_), static_cast<long long>(reap_bound.count()));
    }

    // Waits for the command to exit, pumping its outputs and the pty, and
    // hanging the pty up once `hangup_request` exists.
    Result wait(Clock::time_point deadline, PtyPair *pty, bool silent, const fs::path &hangup_request)
    {
        for (;;) {
            if (pty && !pty->hung_up() && !hangup_request.empty() && fs::exists(hangup_request))
                pty->hang_up();
            const bool pumping = pty && !pty->hung_up();
            std::vector<pollfd> fds = {{pidfd_.get(), POLLIN, 0}, {signals_.stop_fd(), POLLIN, 0}};
            for (const Relay &relay : relays_)
                fds.push_back({relay.from.get(), POLLIN, 0});
            if (pumping)
                fds.push_back({pty->master(), pty->wanted_events(silent), 0});

            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return {Ending::timed_out, 0};
            // The request is a file, so the wait looks for it now and then.
            const long long wait_ms = pty ? std::min<long long>(left.count(), hangup_check_ms) : left.count();
            int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
            if (ready < 0 && errno != EINTR)
                throw RigError(errno_text("poll"));
            if (ready <= 0)
                continue;

            if (fds[1].revents & POLLIN)
                if (int signo = signals_.take(signals_.stop_fd()))
                    throw StopRequested{signo};
            for (size_t i = 0; i < relays_.size(); ++i)
                if (fds[2 + i].revents)
                    relays_[i].pump();
            if (pumping && fds.back().revents)
                pty->on_events(fds.back().revents, silent);
            int status = 0;
            if ((fds[0].revents & POLLIN) && waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                for (Relay &relay : relays_)
                    while (relay.from.get() >= 0 && relay.pump())
                        ;
                return {Ending::exited, status};
            }
        }
    }

private:
    // For a constructor that fails once the child is there: the destructor
    // will not run.
    void abandon()
    {
        kill(-group_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        watchdog_.tell('-', group_);
    }

    // Reaps the group's processes as they end (the harness is their
    // subreaper); false when some are still there at the deadline.
    bool reap_group(Clock::time_point deadline)
    {
        for (;;) {
            pid_t reaped = waitpid(-group_, nullptr, WNOHANG);
            if (reaped > 0)
                continue;
            if (reaped < 0 && errno == ECHILD)
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd child = {signals_.child_fd(), POLLIN, 0};
            if (left.count() <= 0 || poll(&child, 1, static_cast<int>(left.count())) == 0)
                return false;
            signals_.take(signals_.child_fd());
        }
    }

    [[noreturn]] static void exec_child(const std::vector<char *> &argv, const std::vector<char *> &envp,
                                        const Watchdog &watchdog, int out, int err, int exec_error)
    {
        setpgid(0, 0);
        // Told before anything runs in the group, so no window is left
        // in which the harness could die with the group unknown.
        watchdog.tell('+', getpid());
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out >= 0 ? out : null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        int error = errno;
        ssize_t ignored = write(exec_error, &error, sizeof error);
        (void)ignored;
        _exit(exit_rig_failure);
    }

    const Signals &signals_;
    const Watchdog &watchdog_;
    pid_t pid_ = -1;
    pid_t group_ = -1;
    bool exited_ = false;
    Fd pidfd_;
    std::vector<Relay> relays_;
};

Environment wine_environment(const Options &options)
{
    Environment environment;
    environment.set("WINEPREFIX", options.prefix.string());
    // Quiet, but for the one message that names a DLL the program lacks.
    if (!std::getenv("WINEDEBUG"))
        environment.set("WINEDEBUG", "-all,err+module");
    // No Mono or Gecko install prompts; the caller's overrides come after.
    const char *overrides = std::getenv("WINEDLLOVERRIDES");
    environment.set("WINEDLLOVERRIDES", std::string("mscoree,mshtml=") + (overrides ? std::string(";") + overrides : ""));
    // Headless: Wine falls back to its null display driver.
    environment.unset("DISPLAY");
    environment.unset("WAYLAND_DISPLAY");
    const char *preload = std::getenv("LD_PRELOAD");
    environment.set("LD_PRELOAD", options.shim.string() + (preload ? std::string(":") + preload : ""));
    return environment;
}

struct RigPaths {
    explicit RigPaths(const fs::path &prefix)
        : root(prefix / "varnport-rig"), ports(root / "ports"), runs(root / "runs")
    {
    }
    fs::path root, ports, runs;
};

struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

class Harness {
public:
    explicit Harness(const Options &options)
        : options_(options), paths_(options.prefix), environment_(wine_environment(options))
    {
    }

    int run()
    {
        fs::create_directories(paths_.ports);
        fs::create_directories(paths_.runs);
        FileLock prefix_lock(paths_.root / "lock", options_.timeout_seconds, signals_, "--timeout");
        // A harness that was killed may have left a session ending.
        await_session_end();
        prepare_prefix();

        std::string run_template = (paths_.runs / (options_.port + "-XXXXXX")).string();
        if (!mkdtemp(run_template.data()))
            throw RigError(errno_text("cannot make a directory in " + paths_.runs.string()));
        RemovedAtEnd run_dir{run_template};
        PtyPair pty;
        RemovedAtEnd port_link{paths_.ports / lower(options_.port)};
        replace_symlink(pty.slave_path(), port_link.path);

        Environment environment = environment_;
        environment.set("VARNPORT_PTYSHIM_DIR", run_dir.path.string());
        environment.set("VARNPORT_PTYSHIM_PTY", pty.slave_path());
        environment.set("VARNPORT_RIG_DIR", windows_path(run_dir.path));
        environment.set("VARNPORT_RIG_PORT", options_.port);
        if (!options_.dll_paths.empty()) {
            std::string search;
            for (const fs::path &dir : options_.dll_paths)
                search += (search.empty() ? "" : ";") + windows_path(dir);
            if (const char *caller = std::getenv("WINEPATH"))
                search += std::string(";") + caller;
            environment.set("WINEPATH", search);
        }

        std::vector<std::string> command = {options_.wine.string()};
        command.insert(command.end(), options_.command.begin(), options_.command.end());
        Result result = run_command(command, environment, options_.timeout_seconds, &pty, true,
                                    run_dir.path / "hangup");
        // A program that hung may have hung its session with it.
        if (result.ending == Ending::timed_out)
            kill_wineserver();
        await_session_end();
        copy_to_stdout(run_dir.path / "test.log");
        if (result.ending == Ending::timed_out) {
            std::fprintf(stderr, "wine_harness: %s did not end within %d s (--timeout); its Wine processes were killed\n",
                         options_.command.front().c_str(), options_.timeout_seconds);
            return exit_timed_out;
        }
        if (WIFSIGNALED(result.status))
            return 128 + WTERMSIG(result.status);
        return WEXITSTATUS(result.status);
    }

private:
    Result run_command(const std::vector<std::string> &arguments, const Environment &environment, int seconds,
                       PtyPair *pty, bool keep_stdout, const fs::path &hangup_request = {})
    {
        GroupProcess process(arguments, environment, signals_, watchdog_, keep_stdout);
        return process.wait(Clock::now() + std::chrono::seconds(seconds), pty, options_.silent, hangup_request);
    }

    // Runs a Wine command of the rig's own (not the program), which must
    // succeed within --boot-timeout; a command that hangs takes the prefix's
    // wineserver down with it.
    void run_rig_step(const std::vector<std::string> &arguments)
    {
        std::vector<std::string> command = {options_.wine.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string what = options_.wine.filename().string();
        for (const std::string &argument : arguments)
            what += " " + argument;
        Result result = run_command(command, environment_, options_.boot_timeout_seconds, nullptr, false);
        if (result.ending == Ending::timed_out) {
            std::string message = what + " did not finish within " + std::to_string(options_.boot_timeout_seconds)
                                + " s (--boot-timeout): Wine cannot start in this prefix";
            try {
                kill_wineserver();
            } catch (const RigError &error) {
                message += std::string("; ending its wineserver failed too: ") + error.what();
            }
            throw RigError(message);
        }
        await_session_end();
        if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0)
            throw RigError(what + " failed (wait status " + std::to_string(result.status) + ")");
    }

    static void copy_to_stdout(const fs::path &path)
    {
        Fd log(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (log.get() < 0)
            return;
        Relay relay{std::move(log), STDOUT_FILENO};
        while (relay.pump())
            ;
    }

    fs::path wineserver() const
    {
        const char *chosen = std::getenv("WINESERVER");
        return chosen ? fs::path(chosen) : options_.wine.parent_path() / "wineserver";
    }

    void kill_wineserver()
    {
        run_command({wineserver().string(), "-k"}, environment_, options_.boot_timeout_seconds, nullptr, false);
    }

    // Waits until the prefix's wineserver, if one runs, has exited: Wine's
    // services end once the session's last program has, and the server
    // with them.
    void await_session_end()
    {
        Result result = run_command({wineserver().string(), "-w"}, environment_, options_.boot_timeout_seconds,
                                    nullptr, false);
        if (result.ending == Ending::exited)
            return;
        kill_wineserver();
        throw RigError("the Wine session in " + options_.prefix.string() + " did not end within "
                       + std::to_string(options_.boot_timeout_seconds)
                       + " s (--boot-timeout); its wineserver was killed");
    }

    // Initialises the prefix once, and maps the COM name to the rig's stable
    // port path in the registry when the prefix does not map it yet.
    void prepare_prefix()
    {
        fs::path booted = paths_.root / "booted";
        if (!fs::exists(booted)) {
            run_rig_step({"wineboot", "--init"});
            Fd marker(open(booted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        fs::path port_link = paths_.ports / lower(options_.port);
        fs::path device = options_.prefix / "dosdevices" / lower(options_.port);
        std::error_code error;
        if (fs::read_symlink(device, error) == port_link)
            return;
        run_rig_step({"reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", options_.port, "/d", port_link.string(), "/f"});
        // Wine applies the key when a session starts; the link is made here
        // too, so that the run does not depend on when that is.
        replace_symlink(port_link, device);
    }

    // First, so that it holds none of the descriptors opened after it.
    Watchdog watchdog_;
    Signals signals_;
    const Options &options_;
    RigPaths paths_;
    Environment environment_;
};

// The prefix and the shim as absolute paths, both there.
Options checked(const Options &given)
{
    Options options = given;
    fs::create_directories(options.prefix);
    options.prefix = fs::canonical(options.prefix);
    if (!fs::exists(options.shim))
        throw RigError("no shim at " + options.shim.string() + " (--shim)");
    options.shim = fs::canonical(options.shim);
    return options;
}

}  // namespace

int main(int argc, char **argv)
{
    // What a command's process group leaves behind comes back to the
    // harness, which reaps all of it before removing the run's state.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A reader of the harness's outputs that went away is no reason to stop.
    signal(SIGPIPE, SIG_IGN);
    try {
        Options options = checked(parse_options(argc, argv));
        return Harness(options).run();
    } catch (const StopRequested &stop) {
        std::fprintf(stderr, "wine_harness: stopped by signal %d; the run's Wine processes were killed\n", stop.signo);
        return 128 + stop.signo;
    } catch (const RigError &error) {
        std::fprintf(stderr, "wine_harness: %s\n", error.what());
    } catch (const fs::filesystem_error &error) {
        std::fprintf(stderr, "wine_harness: %s\n", error.what());
    }
    return exit_rig_failure;
}
