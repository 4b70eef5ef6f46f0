// Ends a loop that would otherwise hang when a test fails.
#pragma once

extern "C" {
#include <libubox/uloop.h>
}

#include <gtest/gtest.h>

struct guard {
	uloop_timeout t = {};
	explicit guard(int ms = 60000)
	{
		t.cb = [](uloop_timeout *) {
			ADD_FAILURE() << "loop guard fired";
			uloop_end();
		};
		uloop_timeout_set(&t, ms);
	}
	~guard() { uloop_timeout_cancel(&t); }
};
