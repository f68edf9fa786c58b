// quillmere-fake-service: the online service as tests and `scripts/run` see it, on 127.0.0.1 only.
//
//   quillmere-fake-service --port 0 --port-file F --base-path /api/ --request-log F.jsonl [--state seed.json]
//
// With --port 0 the system picks a free port; the chosen port is written to the port file (a
// complete file appears at once: it is renamed into place) once the service accepts connections.
// Endpoint families: auth_endpoints.h, sync_complete_endpoints.h, upload_endpoints.h,
// gallery_endpoints.h, sync_run_endpoints.h; control
// endpoints: control_endpoints.h and records_endpoint.h.

#include <fmt/format.h>
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "fakes/service/auth_endpoints.h"
#include "fakes/service/control_endpoints.h"
#include "fakes/service/fault_queue.h"
#include "fakes/service/gallery_endpoints.h"
#include "fakes/service/records_endpoint.h"
#include "fakes/service/request_log.h"
#include "fakes/service/router.h"
#include "fakes/service/service_state.h"
#include "fakes/service/sync_complete_endpoints.h"
#include "fakes/service/sync_run_endpoints.h"
#include "fakes/service/upload_endpoints.h"
#include "json/reader.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHost = "127.0.0.1";
// Clients keep connections open; each open connection holds a thread.
constexpr std::size_t kThreads = 32;

struct Options {
  int port = 0;
  std::optional<fs::path> port_file;
  std::string base_path = "/api/";
  std::optional<fs::path> request_log;
  std::optional<fs::path> state;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "quillmere-fake-service: %s\n", message.c_str());
  return 2;
}

std::expected<nlohmann::ordered_json, std::string> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = qm::json::parse_strict(text);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", path.string(), parsed.error()));
  return parsed;
}

std::expected<void, std::string> write_port_file(const fs::path& path, int port) {
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return std::unexpected(fmt::format("cannot write {}", partial.string()));
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App cli{"Stand-in of the online service for tests"};
  cli.add_option("--port", opt.port, "port on 127.0.0.1; 0 picks a free one")->check(CLI::Range(0, 65535));
  cli.add_option("--port-file", opt.port_file, "file that receives the port once listening");
  cli.add_option("--base-path", opt.base_path, "path prefix of the data endpoints");
  cli.add_option("--request-log", opt.request_log, "JSON-lines file of the data requests");
  cli.add_option("--state", opt.state, "seed state: {\"accounts\":[...],\"config\":{...}}");
  CLI11_PARSE(cli, argc, argv);

  if (!opt.base_path.starts_with('/') || !opt.base_path.ends_with('/') || opt.base_path.starts_with("/_fake/")) {
    return fail("--base-path must begin and end with \"/\" and not lie under /_fake/");
  }

  qm::fake::ServiceState state;
  if (opt.state) {
    auto seed = read_json_file(*opt.state);
    if (!seed) return fail(seed.error());
    if (auto loaded = state.load_seed(*seed); !loaded) return fail(loaded.error());
  }
  qm::fake::RequestLog log;
  if (auto opened = log.open(opt.request_log); !opened) return fail(opened.error());
  qm::fake::FaultQueues faults;
  qm::fake::StopSignal stop;

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // Answers go out as head and body writes; without this, Nagle holds the body for the client's
  // delayed ACK (40 ms a small request).
  server.set_tcp_nodelay(true);

  std::once_flag stop_once;
  std::thread stopper;
  auto shutdown = [&] {
    std::call_once(stop_once, [&] {
      stop.stop();
      // Not from the handler's own thread: stopping waits for the handler threads.
      stopper = std::thread([&server] { server.stop(); });
    });
  };

  qm::fake::Router router(server, opt.base_path, log, faults, stop);
  qm::fake::register_auth_endpoints(router, state);
  qm::fake::register_sync_complete_endpoints(router, state);
  auto records = std::make_shared<qm::fake::Records>();
  auto reset_uploads = qm::fake::register_upload_endpoints(router, state, stop, *records);
  auto reset_gallery = qm::fake::register_gallery_endpoints(router, state, stop, *records);
  qm::fake::register_records_endpoint(router, state, records);
  auto reset_sync_runs = qm::fake::register_sync_run_endpoints(router, state);
  qm::fake::register_control_endpoints(router, {state, faults, log, shutdown, [reset_uploads, reset_gallery, reset_sync_runs] {
                                                  reset_uploads();
                                                  reset_gallery();
                                                  reset_sync_runs();
                                                }});
  router.finish();

  int port = opt.port;
  if (port == 0) {
    port = server.bind_to_any_port(kHost);
    if (port <= 0) return fail("cannot bind 127.0.0.1");
  } else if (!server.bind_to_port(kHost, port)) {
    return fail(fmt::format("cannot bind 127.0.0.1:{}", port));
  }
  if (opt.port_file) {
    if (auto written = write_port_file(*opt.port_file, port); !written) return fail(written.error());
  }

  const bool ok = server.listen_after_bind();
  {
    // `shutdown` may still be starting the stopper thread.
    std::call_once(stop_once, [&] { stop.stop(); });
  }
  if (stopper.joinable()) stopper.join();
  return ok || stop.stopped() ? 0 : 1;
}
