#pragma once

// What the bridge-driver steps reach outside the program through; tests put
// their own in place.
struct DriverSeams {
};
