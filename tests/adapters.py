"""Adapter sources for tests."""


def manifest(rest="", name="demo"):
    """The least header, and then the rest, which may go on with keys of [adapter]."""
    return f'[adapter]\nname = "{name}"\nversion = "1.2"\nmin_kiv_core_version = "0.1"\n{rest}'


def add_adapter(node, rest="", name="demo", **options):
    """Writes ./<name>/manifest.toml on the node and runs `kiv adapter add` on its folder."""
    node.write(f"{name}/manifest.toml", manifest(rest, name))
    return node.kiv("adapter", "add", f"./{name}", **options)
