#pragma once

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/registry.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>

#include "bridge/sample_math.hpp"

// The eight XML-RPC settings methods, each a thin adapter onto one operation
// of a control-state record. Written over the record type so that both
// services' records serve them; `State` needs get_title, set_title,
// get_sample_freq, set_bias, set_output, configure_sensor, enable_filter and
// is_running. Every parameter is read and checked before the record is
// touched, so a refused call changes nothing.
namespace ftbridge {

namespace detail {

inline double getAnyDouble(const xmlrpc_c::paramList& params, unsigned int index) {
  return params.getDouble(index, -DBL_MAX, DBL_MAX);
}

// A NaN passes the range check of getDouble, and a NaN or an infinity in a
// bias or a desired output would reach every package sent.
inline double getFiniteDouble(const xmlrpc_c::paramList& params, unsigned int index) {
  const double value = getAnyDouble(params, index);
  if (!std::isfinite(value)) {
    throw xmlrpc_c::fault("Parameter " + std::to_string(index) + " is not a finite number",
                          xmlrpc_c::fault::CODE_LIMIT_EXCEEDED);
  }
  return value;
}

inline Vector6 getSixDoubles(const xmlrpc_c::paramList& params) {
  Vector6 values{};
  for (unsigned int i = 0; i < values.size(); ++i) {
    values[i] = getFiniteDouble(params, i);
  }
  params.verifyEnd(values.size());
  return values;
}

}  // namespace detail

template <class State>
class GetTitle : public xmlrpc_c::method {
 public:
  explicit GetTitle(State* control) : control(control) { this->_signature = "s:"; }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    params.verifyEnd(0);
    *result = xmlrpc_c::value_string(control->get_title());
  }

 private:
  State* control;  // not owned
};

template <class State>
class SetTitle : public xmlrpc_c::method {
 public:
  explicit SetTitle(State* control) : control(control) { this->_signature = "s:s"; }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    const std::string title = params.getString(0);
    params.verifyEnd(1);
    control->set_title(title);
    *result = xmlrpc_c::value_string(title);
  }

 private:
  State* control;
};

template <class State>
class SetBias : public xmlrpc_c::method {
 public:
  explicit SetBias(State* control) : control(control) { this->_signature = "i:dddddd"; }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    const Vector6 values = detail::getSixDoubles(params);
    *result = xmlrpc_c::value_int(control->set_bias(values));
  }

 private:
  State* control;
};

template <class State>
class SetOutput : public xmlrpc_c::method {
 public:
  explicit SetOutput(State* control) : control(control) { this->_signature = "i:dddddd"; }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    const Vector6 values = detail::getSixDoubles(params);
    *result = xmlrpc_c::value_int(control->set_output(values));
  }

 private:
  State* control;
};

template <class State>
class GetSampleFreq : public xmlrpc_c::method {
 public:
  explicit GetSampleFreq(State* control) : control(control) { this->_signature = "d:"; }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    params.verifyEnd(0);
    *result = xmlrpc_c::value_double(control->get_sample_freq());
  }

 private:
  State* control;
};

template <class State>
class ConfigureSensor : public xmlrpc_c::method {
 public:
  explicit ConfigureSensor(State* control) : control(control) { this->_signature = "i:d"; }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    const double frequency = detail::getAnyDouble(params, 0);
    params.verifyEnd(1);
    *result = xmlrpc_c::value_int(control->configure_sensor(frequency));
  }

 private:
  State* control;
};

template <class State>
class EnableFilter : public xmlrpc_c::method {
 public:
  explicit EnableFilter(State* control) : control(control) { this->_signature = "i:bi"; }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    const bool enable = params.getBoolean(0);
    const int type = params.getInt(1, INT_MIN, INT_MAX);
    params.verifyEnd(2);
    *result = xmlrpc_c::value_int(control->enable_filter(enable, type));
  }

 private:
  State* control;
};

template <class State>
class GetIsRunning : public xmlrpc_c::method {
 public:
  explicit GetIsRunning(State* control) : control(control) { this->_signature = "b:"; }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    params.verifyEnd(0);
    *result = xmlrpc_c::value_boolean(control->is_running());
  }

 private:
  State* control;
};

}  // namespace ftbridge
