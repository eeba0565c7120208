#include "morvane/calendar/eas_recurrence.hpp"

#include <gtest/gtest.h>
