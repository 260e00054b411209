#pragma once

// Moves the calling process (call it before any thread starts) into a network
// namespace of its own with loopback up, so that fixed ports are private to
// the test. Throws std::runtime_error when that is not possible: a test that
// needs the namespace fails rather than skipping.
namespace test_namespace {

void enterPrivateNetwork();

}  // namespace test_namespace
