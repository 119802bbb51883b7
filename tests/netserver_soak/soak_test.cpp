// The client link soak: four player processes with four sessions each, against clients that
// misbehave at random. Short by default (CI); MMR_SOAK_ROUNDS and MMR_SOAK_SEED make it
// longer or repeat a run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare environ. The test walks it to build each child's
// environment.
extern char** environ;

namespace {

constexpr int kProcesses = 4;
constexpr int kSessions = 4;

// The fallback counts only when the variable is unset. atoi turns text that is no number into 0,
// so an empty MMR_SOAK_ROUNDS means 0 rounds.
int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

// One spawned player process. pid goes back to -1 once the process has been reaped, which keeps
// the later loops from waiting for it or killing it a second time.
struct Child {
    std::string dir;
    pid_t pid = -1;
    int status = -1;
};

TEST(Soak, SixteenSessionsOverFourProcessesAgainstMisbehavingClients) {
    const int rounds = EnvInt("MMR_SOAK_ROUNDS", 2);
    // The clock count is masked to 24 bits, so it fits an int and the printed seed can be given
    // back through MMR_SOAK_SEED.
    const auto seed = static_cast<unsigned>(EnvInt(
        "MMR_SOAK_SEED",
        static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xFFFFFF)));
    std::printf("soak: %d rounds, seed %u (MMR_SOAK_SEED repeats it)\n", rounds, seed);

    std::vector<Child> children(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
        std::string made =
            (std::filesystem::temp_directory_path() / "mmr-net-soak-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own writable
        // buffer; dir then points into that buffer.
        ASSERT_NE(mkdtemp(made.data()), nullptr);
        const char* dir = made.c_str();
        children[i].dir = dir;
        // Each process is a player of a terminal-services session of its own, with its own
        // registry store and AV port.
        std::vector<std::string> env;
        // Inherited values are dropped before the child's own are added, as a name that stands
        // twice in an environment has no sure winner. rfind at position 0 is a prefix test.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string s = *e;
            if (s.rfind("MMR_CHANNEL_DIR=", 0) != 0 && s.rfind("MMR_REGISTRY=", 0) != 0)
                env.push_back(s);
        }
        env.push_back(std::string("MMR_CHANNEL_DIR=") + dir);
        env.push_back(std::string("MMR_REGISTRY=") + dir + "/registry.reg");
        std::vector<char*> envp;
        // The pointers are taken only once env is complete, since a later push_back could move the
        // strings they point into.
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        const std::string roundsText = std::to_string(rounds);
        // Each process gets its own seed: 100 gives 100, 8019, 15938 and 23857. The unsigned sum
        // may wrap without harm.
        const std::string seedText = std::to_string(seed + static_cast<unsigned>(i) * 7919u);
        const std::string sessionsText = std::to_string(kSessions);
        char* argv[] = {const_cast<char*>(MMR_SOAK_CHILD), const_cast<char*>(roundsText.c_str()),
                        const_cast<char*>(seedText.c_str()),
                        const_cast<char*>(sessionsText.c_str()), nullptr};
        const std::string out = std::string(dir) + "/out.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to a file, not a pipe, so a talkative child cannot block while the parent
        // just polls. The dup2 must follow the open, for it copies the new descriptor 1 to 2.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(
            posix_spawn(&children[i].pid, MMR_SOAK_CHILD, &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Bounded: a child that hangs is killed and fails the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + 30 * rounds);
    int running = kProcesses;
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
        for (auto& c : children) {
            // WNOHANG gives 0 while the child still runs, so one slow child does not hold up the
            // reaping of the others.
            if (c.pid > 0 && waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
                c.pid = -1;
                --running;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& c : children) {
        if (c.pid > 0) {
            kill(c.pid, SIGKILL);
            // This blocking wait reaps the killed child and stores a signal status, so the exit
            // check below fails too and prints the child's output.
            waitpid(c.pid, &c.status, 0);
            ADD_FAILURE() << "a soak process did not end in time (killed)";
        }
        std::ifstream in(c.dir + "/out.txt");
        std::stringstream text;
        text << in.rdbuf();
        std::printf("%s", text.str().c_str());
        EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0)
            << "soak process failed (status " << c.status << "):\n"
            << text.str();
        std::filesystem::remove_all(c.dir);
    }
}

}  // namespace
