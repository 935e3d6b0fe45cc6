#pragma once
// Binding form fields (RFC 1866 application/x-www-form-urlencoded): the query string, and for POST, PUT
// and PATCH a url-encoded body.

#include "api/binding.hpp"

namespace korvane::api {

// Fills the fields from the form fields of `r`: the body's first, then the query's. Names are matched
// without regard to case; an unknown name, a value that is not a base-10 integer of the field's width,
// a malformed escape or a ";" separator are errors. The last value of a repeated name counts; an empty
// value leaves the field as it is.
Status bindForm(const Request& r, std::span<const BindField> fields);

}  // namespace korvane::api
