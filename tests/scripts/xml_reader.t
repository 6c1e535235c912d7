// The XML reader is declared only: it reads nothing.
xml reader
reader.document = "<a>text</a>"
debug("node types " + xml.eof + " " + xml.element + " " + xml.end_element + " " + xml.cdata + " " + xml.text)
xmlnode node = reader.read_node()
debug("a new node: type " + node.type + ", value '" + node.value + "'")
xml_node other = reader.read_node()
debug("each read makes a new node: " + (node != other))
xmlnode all[] = reader.read_all()
debug("read_all: " + all.length() + " nodes")
system.quit()
