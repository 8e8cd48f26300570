# SPDX-License-Identifier: ISC
# Validates JSON documents against brivet's published schemas, with
# python3-jsonschema: schema_validate.py RUN_SCHEMA HUNT_SCHEMA KIND=FILE...
# where KIND is run or hunt. Each schema is checked against its own
# metaschema first. Prints one line per fault and exits 1 on any; 0 when
# every document is valid.
import json
import sys

import jsonschema


def validators(paths):
    schemas = [json.load(open(path, encoding="utf-8")) for path in paths]
    for schema in schemas:
        jsonschema.Draft202012Validator.check_schema(schema)
    # The hunt's schema refers to brivet-run's by its $id, which is never
    # fetched: both are registered here. jsonschema 4.18 and later resolve
    # through referencing; Debian 12's 4.10 through RefResolver.
    try:
        from referencing import Registry, Resource

        registry = Registry().with_resources(
            (s["$id"], Resource.from_contents(s)) for s in schemas)
        return [jsonschema.Draft202012Validator(s, registry=registry) for s in schemas]
    except ImportError:
        store = {s["$id"]: s for s in schemas}
        return [
            jsonschema.Draft202012Validator(
                s, resolver=jsonschema.RefResolver.from_schema(s, store=store))
            for s in schemas
        ]


def main(argv):
    run, hunt = validators(argv[1:3])
    faults = 0
    for item in argv[3:]:
        kind, _, path = item.partition("=")
        validator = {"run": run, "hunt": hunt}[kind]
        document = json.load(open(path, encoding="utf-8"))
        for error in validator.iter_errors(document):
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{path}: /{where}: {error.message}")
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
