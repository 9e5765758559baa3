.PHONY: run test build
build:
	scripts/setup.sh
run:
	scripts/run.sh
test:
	scripts/test.sh
