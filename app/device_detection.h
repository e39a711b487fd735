#pragma once

// What device detection reaches outside the program through; tests put their
// own in place.
struct DetectionSeams {
};
