// Wall time of model-call fan-out through one `parallel` block, against a Python asyncio client.
//
// Usage: bench_fanout [--calls N] [--latency-ms L] [--runs R]
// A loopback OpenAI-compatible model answers each call after L ms. `lirn run --workers N` runs a
// script whose parallel block makes N calls; a Python asyncio client (standard library only, raw
// HTTP over asyncio streams) makes the same N calls to the same server. Both are timed as whole
// processes. Goal: lirn within 1.5 times the Python client. Then 64 calls with the default
// --workers: goal under 0.6 s. Each figure is the median of R runs.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "interop/process.h"
#include "runner/fixture_http.h"

namespace lirn::bench {
namespace {

struct Options {
    int calls = 256;
    int default_calls = 64;
    int latency_ms = 200;
    int runs = 3;
};

constexpr double kRatioGoal = 1.5;
constexpr double kDefaultWorkersGoalSeconds = 0.6;

std::string model_answer() {
    return HttpFixture::response(
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"fine"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})",
        200, "Content-Type: application/json\r\n");
}

// A parallel block of `calls` branches, each one model call; the result counts the answers.
std::string fanout_script(int calls) {
    std::string script = "flow Bench { debug = false output { level = warn } }\n"
                         "agent Model { provider fake model m task Ask { input = __input__ prompt = [\"answer\"] } }\n"
                         "main {\n  parallel {";
    for (int i = 0; i < calls; ++i) script += " a" + std::to_string(i) + " = Model->Ask(\"q" + std::to_string(i) + "\")";
    script += " }\n  n = 0\n";
    for (int i = 0; i < calls; ++i) script += "  if a" + std::to_string(i) + " == \"fine\" { n = n + 1 }\n";
    return script + "  return n\n}\n";
}

// The same calls from Python: one asyncio stream per call, all gathered at once.
const char* const kPythonClient = R"(import asyncio, json, sys

async def call(port, i):
    body = json.dumps({"model": "m", "messages": [{"role": "system", "content": "answer"},
                                                  {"role": "user", "content": "q%d" % i}]}).encode()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    await writer.drain()
    data = await reader.read()
    writer.close()
    answer = json.loads(data.partition(b"\r\n\r\n")[2])
    return answer["choices"][0]["message"]["content"]

async def main(port, calls):
    answers = await asyncio.gather(*(call(port, i) for i in range(calls)))
    print(sum(1 for a in answers if a == "fine"))

asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
)";

// The lirn command built beside this benchmark.
std::string lirn_binary() {
    char path[PATH_MAX];
    ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) throw std::runtime_error("cannot find this program's own path");
    std::filesystem::path binary = std::filesystem::path(std::string(path, static_cast<size_t>(size))).parent_path() / "lirn";
    if (!std::filesystem::exists(binary)) throw std::runtime_error("the lirn command is not built: " + binary.string());
    return binary.string();
}

// Seconds the command took; it must print `expected` (the count of answers) and exit 0.
double timed(const std::vector<std::string>& command, const interop::Temporary& dir, int expected) {
    Stopwatch watch;
    interop::ProcessResult result =
        interop::execute(command, dir.path(), interop::Limits{}, ExecutionControl().child(600, "bench"));
    double seconds = watch.elapsed().wall_ms / 1000.0;
    std::string out = interop::read(dir.file("stdout"), 1 << 20);
    if (result.exit_code != 0 || out != std::to_string(expected) + "\n") {
        throw std::runtime_error(command[0] + " exited with " + std::to_string(result.exit_code) + ", printed '" + out +
                                 "': " + interop::read(dir.file("stderr"), 1 << 20));
    }
    return seconds;
}

std::vector<std::string> lirn_command(const std::string& lirn, int port, int workers) {
    std::vector<std::string> command{lirn, "run", "--result", "--provider",
                                     "fake=openai:http://127.0.0.1:" + std::to_string(port) + "/v1,concurrent"};
    if (workers > 0) {
        command.push_back("--workers");
        command.push_back(std::to_string(workers));
    }
    command.push_back("bench.lirn");
    return command;
}

int parse_int(const char* text) {
    int value = std::stoi(text);
    if (value < 1) throw std::runtime_error("counts must be at least 1");
    return value;
}

Options parse_options(int argc, char** argv) {
    const char* usage = "usage: bench_fanout [--calls N] [--latency-ms L] [--runs R]";
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(usage);
        if (arg == "--calls") {
            options.calls = parse_int(argv[++i]);
        } else if (arg == "--latency-ms") {
            options.latency_ms = parse_int(argv[++i]);
        } else if (arg == "--runs") {
            options.runs = parse_int(argv[++i]);
        } else {
            throw std::runtime_error(usage);
        }
    }
    return options;
}

}  // namespace
}  // namespace lirn::bench

int main(int argc, char** argv) {
    using namespace lirn::bench;
    try {
        Options options = parse_options(argc, argv);
        std::string lirn = lirn_binary();
        std::chrono::milliseconds latency(options.latency_ms);
        lirn::HttpFixture model([latency](const std::string&) {
            std::this_thread::sleep_for(latency);
            return model_answer();
        });
        lirn::interop::Temporary fan, fan_default, python;
        lirn::interop::write(fan.file("bench.lirn"), fanout_script(options.calls));
        lirn::interop::write(fan_default.file("bench.lirn"), fanout_script(options.default_calls));
        lirn::interop::write(python.file("client.py"), kPythonClient);
        std::vector<std::string> python_command{"/usr/bin/python3", "client.py", std::to_string(model.port()),
                                                std::to_string(options.calls)};
        std::vector<double> lirn_walls, python_walls, default_walls;
        for (int run = 0; run < options.runs; ++run) {
            lirn_walls.push_back(timed(lirn_command(lirn, model.port(), options.calls), fan, options.calls));
            python_walls.push_back(timed(python_command, python, options.calls));
            default_walls.push_back(timed(lirn_command(lirn, model.port(), 0), fan_default, options.default_calls));
        }
        double lirn_wall = median(lirn_walls), python_wall = median(python_walls), default_wall = median(default_walls);
        std::printf("Fan-out of model calls through one parallel block, model latency %d ms, median of %d runs\n",
                    options.latency_ms, options.runs);
        std::printf("%-44s %8s  %s\n", "case", "wall s", "goal");
        std::printf("%-44s %8.2f\n", ("python asyncio, " + std::to_string(options.calls) + " calls").c_str(), python_wall);
        std::printf("%-44s %8.2f  %s (%.2fx python, goal <= %.1fx)\n",
                    ("lirn --workers " + std::to_string(options.calls) + ", " + std::to_string(options.calls) + " calls")
                        .c_str(),
                    lirn_wall, lirn_wall <= kRatioGoal * python_wall ? "met" : "missed", lirn_wall / python_wall,
                    kRatioGoal);
        std::printf("%-44s %8.2f  %s (goal < %.1f s)\n",
                    ("lirn default workers, " + std::to_string(options.default_calls) + " calls").c_str(), default_wall,
                    default_wall < kDefaultWorkersGoalSeconds ? "met" : "missed", kDefaultWorkersGoalSeconds);
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench_fanout: %s\n", error.what());
        return 1;
    }
    return 0;
}
