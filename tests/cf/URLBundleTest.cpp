// placeholder until the URL and bundle tests land
#include <gtest/gtest.h>
