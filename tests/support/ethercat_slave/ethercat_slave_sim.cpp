// The simulated EtherCAT force-torque sensor as a program of its own, on a
// network interface (for instance one end of a veth pair), where a master in
// another process reaches it over the stand-in's packet link. It runs until
// it is killed.
//
// Standard output: "listening on IFACE" once it answers, then
// "state NAME (0xNNNN)" whenever its state changes, and "ok COMMAND" for each
// command it took. Standard input, one command a line:
//   silent          answers nothing, as a slave that is gone
//   answer          answers again
//   loss SHARE      loses this share of frames (0 to 1)
//   stay STATE      refuses every request that would take it above STATE
//                   (PRE_OP or SAFE_OP); requests to go down are followed
//   follow          follows every request again
//   wrench fx,fy,fz,tx,ty,tz   puts this wrench into the input image from now on

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simulated_ether_cat_sensor.hpp"
#include "slave_endpoint.hpp"

namespace {

using ethercat_slave::Generation;
using ethercat_slave::SimulatedEtherCatSensor;

constexpr std::uint16_t kRateObject = 0x8011;

struct Options {
  std::string interfaceName;
  Generation generation = Generation::genA;
  ethercat_slave::Sample sample;
  int gen0RateHz = 0;
  std::string stay;
  double loss = 0.0;
};

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::cout << line << std::endl;
}

std::string stateText(std::uint16_t state) {
  static const std::map<std::uint16_t, const char*> names = {
      {ethercat_slave::kStateInit, "INIT "},
      {ethercat_slave::kStatePreOp, "PRE_OP "},
      {ethercat_slave::kStateSafeOp, "SAFE_OP "},
      {ethercat_slave::kStateOperational, "OPERATIONAL "}};
  const auto name = names.find(state);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "(0x%04X)", static_cast<unsigned>(state));
  return std::string(name != names.end() ? name->second : "") + hex;
}

// An empty `stay` follows every request.
bool applyStay(SimulatedEtherCatSensor& sensor, const std::string& stay) {
  if (stay.empty()) {
    sensor.stayAtMost(0);
  } else if (stay == "PRE_OP") {
    sensor.stayAtMost(ethercat_slave::kStatePreOp);
  } else if (stay == "SAFE_OP") {
    sensor.stayAtMost(ethercat_slave::kStateSafeOp);
  } else {
    return false;
  }
  return true;
}

bool parseWrench(const std::string& text, float (&wrench)[6]) {
  std::istringstream in(text);
  std::string item;
  int count = 0;
  while (std::getline(in, item, ',')) {
    if (count == 6) {
      return false;
    }
    wrench[count++] = std::stof(item);
  }
  return count == 6;
}

void usage() {
  std::cerr << "usage: ethercat_slave_sim --interface NAME [--generation gen0|genA] "
               "[--wrench fx,fy,fz,tx,ty,tz] [--rate HZ (gen0)] [--stay PRE_OP|SAFE_OP] "
               "[--loss SHARE]\n";
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--interface") {
      options.interfaceName = value;
    } else if (arg == "--generation") {
      if (value != "gen0" && value != "genA") return false;
      options.generation = value == "gen0" ? Generation::gen0 : Generation::genA;
    } else if (arg == "--wrench") {
      if (!parseWrench(value, options.sample.wrench)) return false;
    } else if (arg == "--rate") {
      options.gen0RateHz = std::stoi(value);
    } else if (arg == "--stay") {
      options.stay = value;
    } else if (arg == "--loss") {
      options.loss = std::stod(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options.interfaceName.empty();
}

void takeCommands(SimulatedEtherCatSensor& sensor, ethercat_link::SlaveEndpoint& endpoint,
                  ethercat_slave::Sample sample) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    std::string argument;
    in >> command >> argument;
    bool taken = true;
    try {
      if (command == "silent" || command == "answer") {
        endpoint.setAnswering(command == "answer");
      } else if (command == "loss") {
        endpoint.setLossShare(std::stod(argument));
      } else if (command == "stay") {
        taken = applyStay(sensor, argument);
      } else if (command == "follow") {
        applyStay(sensor, "");
      } else if (command == "wrench") {
        taken = parseWrench(argument, sample.wrench);
        if (taken) {
          sensor.setSample(sample);
        }
      } else {
        taken = false;
      }
    } catch (const std::exception&) {
      taken = false;
    }
    say((taken ? "ok " : "unknown command: ") + line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    if (!parse(argc, argv, options)) {
      usage();
      return 2;
    }
  } catch (const std::exception&) {
    usage();
    return 2;
  }
  SimulatedEtherCatSensor sensor(options.generation);
  sensor.setSample(options.sample);
  if (options.generation == Generation::gen0 && options.gen0RateHz > 0) {
    sensor.setU16(kRateObject, 0x00, static_cast<std::uint16_t>(options.gen0RateHz));
  }
  if (!applyStay(sensor, options.stay)) {
    usage();
    return 2;
  }

  ethercat_link::SlaveEndpoint endpoint(options.interfaceName, sensor);
  if (!endpoint.isOpen()) {
    std::cerr << "cannot open a packet socket on " << options.interfaceName << ": "
              << std::strerror(endpoint.openError()) << "\n";
    return 1;
  }
  endpoint.setLossShare(options.loss);
  endpoint.onStateChange([](std::uint16_t state) { say("state " + stateText(state)); });

  std::atomic<bool> stop{false};
  std::thread server([&] { endpoint.serve(stop); });
  say("listening on " + options.interfaceName);
  takeCommands(sensor, endpoint, options.sample);
  // Standard input closed: go on answering until killed.
  server.join();
  return 0;
}
