"""Daemons that find each other on a local network, prove their membership and connect."""

from subnets import node_id, roster, start_subnet
from testbed.wire import Wire


def test_members_connect_by_id_and_exchange_rosters(lan):
    alpha, beta = start_subnet(lan, "alpha", "beta")
    with Wire(alpha.connect()) as broker:
        dialed = broker.call("net-dial", "net-dialed", addr={"id": node_id(beta.node), "addrs": []})
    assert beta.node.address in dialed["remote_addr"]["addrs"][0]["Ip"]

    for here, there in (alpha, beta), (beta, alpha):
        row = roster(here.node)[node_id(there.node)]
        assert row["address"]["id"] == node_id(there.node)
        assert row["label"] == there.node.name and len(row["machine_id"]) == 64
