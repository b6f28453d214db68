// A stand-in for the uploader that the updater's tests place where the
// updater looks for its uploader. It plays a script instead of uploading.
//
// Every run takes its folder from FAKE_UPLOADER_DIR. Run N (counted from 0)
// first writes run-N.pid there with its process id, and run-N.args with its
// working folder and then each argument, every one ended by a NUL byte. Then it plays script-N, or "script" when
// there is no script-N, line by line:
//
//   out TEXT    write TEXT to standard output (escapes \n \r \t \\ \xHH; no line feed added)
//   err TEXT    the same on standard error
//   pause MS    sleep, so that what comes next arrives in a separate read
//   exit CODE   end with this exit code
//   crash       die by a signal
//   hang        wait until killed
//
// Without a script, or at its end, it exits with 0.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

void writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::exit(99);
        done += size_t(n);
    }
}

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *dirValue = std::getenv("FAKE_UPLOADER_DIR");
    if (!dirValue)
        return 98;
    const std::string dir = dirValue;

    int run = 0;
    while (exists(dir + "/run-" + std::to_string(run) + ".args"))
        ++run;
    {
        std::string record;
        char cwd[4096] = {};
        if (::getcwd(cwd, sizeof(cwd)))
            record += cwd;
        record += '\0';
        for (int i = 1; i < argc; ++i) {
            record += argv[i];
            record += '\0';
        }
        // Written under another name first, so a reader never sees half a record.
        const std::string path = dir + "/run-" + std::to_string(run) + ".args";
        std::ofstream(dir + "/run-" + std::to_string(run) + ".pid") << ::getpid() << '\n';
        std::ofstream(path + ".tmp", std::ios::binary) << record;
        std::rename((path + ".tmp").c_str(), path.c_str());
    }

    std::string scriptPath = dir + "/script-" + std::to_string(run);
    if (!exists(scriptPath))
        scriptPath = dir + "/script";
    std::ifstream script(scriptPath);
    std::string line;
    while (std::getline(script, line)) {
        const size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "out")
            writeAll(1, unescape(value));
        else if (verb == "err")
            writeAll(2, unescape(value));
        else if (verb == "pause")
            ::usleep(useconds_t(std::stoi(value)) * 1000);
        else if (verb == "exit")
            return std::stoi(value);
        else if (verb == "crash")
            ::raise(SIGKILL);
        else if (verb == "hang")
            for (;;)
                ::pause();
    }
    return 0;
}
