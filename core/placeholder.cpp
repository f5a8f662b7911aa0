namespace zembo_core {}
