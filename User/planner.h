// Planner block ring, move admission and look-ahead.
#pragma once
