// Scenario fixtures: provider adapters and loopback servers shared by the runner and the tests.
