// Runs an independent Python oracle (python3-cryptography, python3-mnemonic) over a JSON
// document and answers its JSON output; the script may import the shared helpers of
// tests/support (xchacha_oracle). The oracle is part of the test: a missing Python or
// module fails the test rather than skipping it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace vemo::test_oracle {

// Debian's interpreter, which carries the distribution's python3-* modules; another python3
// earlier on PATH may lack them.
inline std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// The shell words that start Python with the shared oracle helpers (tests/support, whose
// path the build gives the tests that use them) importable.
inline std::string python_command() {
#ifdef TARNWICK_TEST_SUPPORT_DIR
  return std::string("PYTHONPATH='") + TARNWICK_TEST_SUPPORT_DIR + "' " + python();
#else
  return python();
#endif
}

// Writes `script` and `input` to a fresh directory, runs the script with the input file as
// its argument and parses what it prints. Records a test failure and answers nothing when
// Python is missing, the script fails or its output is not JSON.
inline std::optional<nlohmann::json> run(std::string_view script, const nlohmann::json& input) {
  tarnwick_test_support::TempDir dir("vemo-oracle");
  const auto script_path = dir.path() / "oracle.py";
  const auto input_path = dir.path() / "input.json";
  const auto output_path = dir.path() / "output.json";
  std::ofstream(script_path) << script;
  std::ofstream(input_path) << input.dump();
  const std::string command = python_command() + " '" + script_path.string() + "' '" +
                              input_path.string() + "' > '" + output_path.string() + "'";
  const int status = std::system(command.c_str());
  if (status != 0) {
    ADD_FAILURE() << "the Python oracle failed (" << status << "): " << command
                  << " (needs python3-cryptography and python3-mnemonic)";
    return std::nullopt;
  }
  std::ifstream in(output_path);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "the Python oracle printed no JSON: " << text.str();
    return std::nullopt;
  }
  return parsed;
}

}  // namespace vemo::test_oracle
