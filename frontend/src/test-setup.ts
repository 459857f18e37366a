// Tests that wait for the window (lazily loaded panels, answers from the mocked core) get more
// time than testing-library's one second: on a busy build machine a panel's first import alone can
// take longer. A test that waits for something that never comes still fails.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 5000 });
