#include "core/result.h"
#include <gtest/gtest.h>
TEST(Result, Try){ auto f=[]()->orvel::Result<int>{ int v = TRY(orvel::Result<int>(2)); return v+1;}; EXPECT_EQ(*f(),3);}
